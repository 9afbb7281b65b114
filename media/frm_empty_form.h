// Small drawing surfaces: a borderless form whose host paints it and takes its mouse (level
// meters, the mask editor), and the video cell's paint box that reports the mouse entering and
// leaving. Neither erases its background: the owner paints every pixel.
#pragma once

#include <QWidget>

#include <functional>

class QMouseEvent;
class QPaintEvent;

class TfrmEmptyForm : public QWidget {
public:
    explicit TfrmEmptyForm(QWidget* parent = nullptr);
    std::function<void(TfrmEmptyForm* Sender, QPaintEvent* E)> OnPaint;
    std::function<void(TfrmEmptyForm* Sender, QMouseEvent* E)> OnMouseDown, OnMouseMove, OnMouseUp;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

class TMsPaintBox : public QWidget {
public:
    explicit TMsPaintBox(QWidget* parent = nullptr);
    std::function<void(TMsPaintBox* Sender)> OnMouseEnter, OnMouseLeave;

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override {}
};
