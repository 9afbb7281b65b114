/*
 * Forwards painting and mouse presses, moves and releases to whichever handlers are set, and does
 * nothing for a handler that is unset; the second widget forwards only the pointer entering and
 * leaving.
 */
#include "frm_empty_form.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPaintEvent>

TfrmEmptyForm::TfrmEmptyForm(QWidget* parent) : QWidget(parent) {
    // No background is erased before painting, so the handler must cover every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
}

void TfrmEmptyForm::paintEvent(QPaintEvent* e) {
    if (OnPaint) OnPaint(this, e);
}

void TfrmEmptyForm::mousePressEvent(QMouseEvent* e) {
    if (OnMouseDown) OnMouseDown(this, e);
}

void TfrmEmptyForm::mouseMoveEvent(QMouseEvent* e) {
    if (OnMouseMove) OnMouseMove(this, e);
}

void TfrmEmptyForm::mouseReleaseEvent(QMouseEvent* e) {
    if (OnMouseUp) OnMouseUp(this, e);
}

TMsPaintBox::TMsPaintBox(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
}

void TMsPaintBox::enterEvent(QEnterEvent*) {
    if (OnMouseEnter) OnMouseEnter(this);
}

void TMsPaintBox::leaveEvent(QEvent*) {
    if (OnMouseLeave) OnMouseLeave(this);
}
