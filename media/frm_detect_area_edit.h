// The editor of the playback detection area: a two-colour mask of the picture's size, black
// inside the area, drawn over the played picture. Box (left button black, right white), invert of
// a box, and brushes of four sizes.
#pragma once

#include <QDialog>
#include <QImage>
#include <QWidget>

#include <functional>

class QRadioButton;
class QPushButton;
class TfrmEmptyForm;

// One brush size sample: a black square of the brush's width, outlined red while chosen.
class TBrushSample : public QWidget {
public:
    TBrushSample(int Width, QWidget* parent);
    int BrushWidth() const { return width_; }
    void SetChosen(bool Chosen);
    bool Chosen() const { return chosen_; }
    std::function<void(TBrushSample*)> OnChoose;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    int width_;
    bool chosen_ = false;
};

class TfrmDetectAreaEdit : public QDialog {
public:
    explicit TfrmDetectAreaEdit(QWidget* parent = nullptr);
    // The picture the mask is drawn over, asked for when the editor shows; a null picture leaves
    // the area white.
    void SetOnGetPicture(std::function<QImage()> E) { onGetPicture_ = std::move(E); }
    // A copy of Mask (scaled to Size when it differs), or a white picture of Size. False when
    // Size is empty.
    bool SetMask(const QImage& Mask, QSize Size);
    QImage Mask() const { return mask_; }
    // True when the mask is all white at OK (nothing left to detect in: the file is deleted).
    bool Cleared() const;

    // Drawing in picture pixels, as the mouse does: Tool 0 box, 1 invert, 2 brush.
    void SetTool(int Tool) { tool_ = Tool; }
    void SetBrush(int Width);
    int BrushWidth() const { return brush_; }
    void DrawBox(QRect R, bool Black);
    void InvertBox(QRect R);
    void Brush(QPoint P, bool Black);
    void btnClearClick();
    // What the surface shows: the picture, the area cross-hatched over it and the rectangle being
    // dragged, at the surface's size.
    QImage Composed() const;

    QWidget* Panel1 = nullptr;
    TfrmEmptyForm* Surface = nullptr;   // the drawing surface inside Panel1
    QRadioButton *RadioButton1 = nullptr, *RadioButton2 = nullptr, *RadioButton3 = nullptr;
    TBrushSample *sp1 = nullptr, *sp2 = nullptr, *sp3 = nullptr, *sp4 = nullptr;
    QPushButton *btnClear = nullptr, *btnOk = nullptr, *btnCancel = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    QPoint ToPicture(QPoint p) const;
    void FitToPicture();
    QImage mask_;
    QImage picture_;                    // the background, at the mask's size
    std::function<QImage()> onGetPicture_;
    int tool_ = 0;
    int brush_ = 4;
    QPoint down_;                       // picture pixels
    QPoint dragFrom_, dragTo_;          // surface pixels, while a box is dragged
    Qt::MouseButton button_ = Qt::NoButton;
};
