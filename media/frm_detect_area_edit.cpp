#include "frm_detect_area_edit.h"

#include <QBrush>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/tools.h"

TfrmDetectAreaEdit::TfrmDetectAreaEdit(QWidget* parent) : QDialog(parent) {
    setObjectName("frmDetectAreaEdit");
    setMinimumSize(341, 345);
    auto* lay = new QVBoxLayout(this);
    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setMinimumSize(320, 240);
    Panel1->setAttribute(Qt::WA_OpaquePaintEvent);
    Panel1->installEventFilter(this);
    lay->addWidget(Panel1, 1);
    auto* tools = new QHBoxLayout();
    RadioButton1 = new QRadioButton("Box", this);
    RadioButton1->setObjectName("RadioButton1");
    RadioButton2 = new QRadioButton("Invert", this);
    RadioButton2->setObjectName("RadioButton2");
    RadioButton3 = new QRadioButton("Brush", this);
    RadioButton3->setObjectName("RadioButton3");
    RadioButton1->setChecked(true);
    int tag = 0;
    for (QRadioButton* r : {RadioButton1, RadioButton2, RadioButton3}) {
        tools->addWidget(r);
        connect(r, &QRadioButton::clicked, this, [this, t = tag++] { tool_ = t; });
    }
    int width = 4;
    for (QToolButton** b : {&sp1, &sp2, &sp3, &sp4}) {
        *b = new QToolButton(this);
        (*b)->setObjectName(QString("sp%1").arg(width / 4));
        (*b)->setText(QString::number(width));
        tools->addWidget(*b);
        connect(*b, &QToolButton::clicked, this, [this, width] {
            brush_ = width;
            tool_ = 2;
            RadioButton3->setChecked(true);
        });
        width += 4;
    }
    lay->addLayout(tools);
    auto* buttons = new QHBoxLayout();
    btnClear = new QPushButton("Clear", this);
    btnClear->setObjectName("btnClear");
    btnOk = new QPushButton("OK", this);
    btnOk->setObjectName("btnOk");
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    buttons->addWidget(btnClear);
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    lay->addLayout(buttons);
    connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    LocalizeForm(this);
}

bool TfrmDetectAreaEdit::SetMask(const QImage& Mask, QSize Size) {
    if (Size.isEmpty()) return false;
    if (!Mask.isNull()) {
        // A mask of another picture size is scaled, staying two-coloured.
        mask_ = Mask.convertToFormat(QImage::Format_RGB32);
        if (mask_.size() != Size) mask_ = mask_.scaled(Size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    } else {
        mask_ = QImage(Size, QImage::Format_RGB32);
        mask_.fill(Qt::white);
    }
    Panel1->update();
    return true;
}

bool TfrmDetectAreaEdit::Cleared() const {
    for (int y = 0; y < mask_.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(mask_.constScanLine(y));
        for (int x = 0; x < mask_.width(); ++x)
            if ((row[x] & 0xFFFFFF) != 0xFFFFFF) return false;
    }
    return true;
}

void TfrmDetectAreaEdit::btnClearClick() {
    mask_.fill(Qt::white);
    Panel1->update();
}

void TfrmDetectAreaEdit::DrawBox(QRect R, bool Black) {
    QPainter p(&mask_);
    p.fillRect(R.normalized().intersected(mask_.rect()), Black ? Qt::black : Qt::white);
    Panel1->update();
}

void TfrmDetectAreaEdit::InvertBox(QRect R) {
    const QRect r = R.normalized().intersected(mask_.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(mask_.scanLine(y));
        for (int x = r.left(); x <= r.right(); ++x)
            row[x] = (row[x] & 0xFFFFFF) == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    Panel1->update();
}

void TfrmDetectAreaEdit::Brush(QPoint P, bool Black) {
    DrawBox(QRect(P.x() - brush_ / 2, P.y() - brush_ / 2, brush_, brush_), Black);
}

QPoint TfrmDetectAreaEdit::ToPicture(QPoint p) const {
    const int w = std::max(Panel1->width(), 1), h = std::max(Panel1->height(), 1);
    return {static_cast<int>(p.x() * double(mask_.width()) / w + 0.5),
            static_cast<int>(p.y() * double(mask_.height()) / h + 0.5)};
}

bool TfrmDetectAreaEdit::eventFilter(QObject* watched, QEvent* e) {
    if (watched != Panel1) return QDialog::eventFilter(watched, e);
    switch (e->type()) {
    case QEvent::Paint: {
        QPainter p(Panel1);
        p.drawImage(Panel1->rect(), mask_);
        // The area (black pixels) cross-hatched in red over the white picture.
        p.setPen(Qt::NoPen);
        p.setBrush(QBrush(Qt::red, Qt::DiagCrossPattern));
        const double sx = double(Panel1->width()) / std::max(mask_.width(), 1);
        const double sy = double(Panel1->height()) / std::max(mask_.height(), 1);
        for (int y = 0; y < mask_.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(mask_.constScanLine(y));
            for (int x = 0; x < mask_.width(); ++x)
                if ((row[x] & 0xFFFFFF) == 0) p.drawRect(QRectF(x * sx, y * sy, sx, sy));
        }
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(e);
        button_ = me->button();
        down_ = ToPicture(me->pos());
        if (tool_ == 2) Brush(down_, button_ == Qt::LeftButton);
        return true;
    }
    case QEvent::MouseMove: {
        auto* me = static_cast<QMouseEvent*>(e);
        if (tool_ == 2 && button_ != Qt::NoButton) Brush(ToPicture(me->pos()), button_ == Qt::LeftButton);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(e);
        const QRect r(down_, ToPicture(me->pos()));
        if (tool_ == 0) DrawBox(r, button_ == Qt::LeftButton);
        else if (tool_ == 1) InvertBox(r);
        button_ = Qt::NoButton;
        return true;
    }
    default:
        return QDialog::eventFilter(watched, e);
    }
}
