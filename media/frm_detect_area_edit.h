// The editor of the playback detection area: a two-colour mask of the picture's size, black
// inside the area. Box (left button black, right white), invert of a box, and brushes.
#pragma once

#include <QDialog>
#include <QImage>

class QRadioButton;
class QPushButton;
class QToolButton;

class TfrmDetectAreaEdit : public QDialog {
public:
    explicit TfrmDetectAreaEdit(QWidget* parent = nullptr);
    // A copy of Mask (scaled to Size when it differs), or a white picture of Size. False when
    // Size is empty.
    bool SetMask(const QImage& Mask, QSize Size);
    QImage Mask() const { return mask_; }
    // True when the mask is all white at OK (nothing left to detect in: the file is deleted).
    bool Cleared() const;

    // Drawing in picture pixels, as the mouse does: Tool 0 box, 1 invert, 2 brush.
    void SetTool(int Tool) { tool_ = Tool; }
    void SetBrush(int Width) { brush_ = Width; }
    void DrawBox(QRect R, bool Black);
    void InvertBox(QRect R);
    void Brush(QPoint P, bool Black);
    void btnClearClick();

    QWidget* Panel1 = nullptr;
    QRadioButton *RadioButton1 = nullptr, *RadioButton2 = nullptr, *RadioButton3 = nullptr;
    QToolButton *sp1 = nullptr, *sp2 = nullptr, *sp3 = nullptr, *sp4 = nullptr;
    QPushButton *btnClear = nullptr, *btnOk = nullptr, *btnCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QPoint ToPicture(QPoint p) const;
    QImage mask_;
    int tool_ = 0;
    int brush_ = 4;
    QPoint down_;
    Qt::MouseButton button_ = Qt::NoButton;
};
