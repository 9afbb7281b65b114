/*
 * Edits a black-and-white mask the size of the picture, where black marks the area, drawn over a
 * background picture that is asked for each time the dialog shows. Mouse events on the drawing
 * surface are turned into picture pixels by ToPicture and applied by the chosen tool. The tools
 * are a dragged box painted black with the left button and white otherwise, a dragged box that is
 * inverted, and a square brush painted at each move. Every change repaints the surface, whose
 * paint handler draws Composed: the picture with its black mask pixels cross-hatched and scaled to
 * the surface, plus the dotted outline of any box being dragged.
 */
#include "frm_detect_area_edit.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/lang.h"
#include "media/frm_empty_form.h"

namespace {
constexpr int kHatch = 6;                    // period of the cross-hatch over the area
const QRgb kHatchColor = qRgb(255, 0, 0);
constexpr int kMinWidth = 341, kMinHeight = 345;

bool IsBlack(QRgb c) { return (c & 0xFFFFFF) == 0; }

// The dotted outline of a rectangle being dragged: black and white by turns, seen on any picture.
void FocusRect(QImage& img, QRect r) {
    r = r.normalized().intersected(img.rect());
    if (r.isEmpty()) return;
    // One counter runs on around all four sides, so the black-and-white alternation carries over
    // each corner.
    int i = 0;
    auto dot = [&](int x, int y) { img.setPixel(x, y, (i++ & 1) ? qRgb(255, 255, 255) : qRgb(0, 0, 0)); };
    for (int x = r.left(); x <= r.right(); ++x) dot(x, r.top());
    for (int y = r.top() + 1; y <= r.bottom(); ++y) dot(r.right(), y);
    // A rectangle one row or one column thin gets no second pass over the same pixels, and the
    // left side stops short of the top corner drawn first.
    if (r.height() > 1)
        for (int x = r.right() - 1; x >= r.left(); --x) dot(x, r.bottom());
    if (r.width() > 1)
        for (int y = r.bottom() - 1; y > r.top(); --y) dot(r.left(), y);
}
}  // namespace

TBrushSample::TBrushSample(int Width, QWidget* parent) : QWidget(parent), width_(Width) {
    setFixedSize(Width + 8, Width + 8);
}

void TBrushSample::SetChosen(bool Chosen) {
    chosen_ = Chosen;
    update();
}

void TBrushSample::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    // The sample is 8 pixels wider than its square, so off is 4 and the square sits centred.
    const int off = (width() - width_) / 2;
    p.fillRect(QRect(off, off, width_, width_), Qt::black);
    p.setPen(chosen_ ? QColor(255, 0, 0) : QColor(0, 0, 0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TBrushSample::mousePressEvent(QMouseEvent*) {
    if (OnChoose) OnChoose(this);
}

TfrmDetectAreaEdit::TfrmDetectAreaEdit(QWidget* parent) : QDialog(parent) {
    setObjectName("frmDetectAreaEdit");
    setMinimumSize(kMinWidth, kMinHeight);
    auto* lay = new QVBoxLayout(this);
    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    auto* centre = new QGridLayout(Panel1);
    centre->setContentsMargins(0, 0, 0, 0);
    Surface = new TfrmEmptyForm(Panel1);
    Surface->setObjectName("Surface");
    Surface->setFixedSize(320, 240);
    centre->addWidget(Surface, 0, 0, Qt::AlignCenter);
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
        // Each lambda keeps its own tag from when it was created: Box 0, Invert 1, Brush 2, the
        // values tool_ uses.
        connect(r, &QRadioButton::clicked, this, [this, t = tag++] { tool_ = t; });
    }
    int width = 4;
    // Four samples of widths 4, 8, 12 and 16, named sp1 to sp4 by width / 4.
    for (TBrushSample** b : {&sp1, &sp2, &sp3, &sp4}) {
        *b = new TBrushSample(width, this);
        (*b)->setObjectName(QString("sp%1").arg(width / 4));
        tools->addWidget(*b, 0, Qt::AlignVCenter);
        (*b)->OnChoose = [this](TBrushSample* s) {
            SetBrush(s->BrushWidth());
            tool_ = 2;
            // setChecked does not emit clicked, so tool_ is set here as well.
            RadioButton3->setChecked(true);
        };
        width += 4;
    }
    tools->addStretch(1);
    lay->addLayout(tools);
    auto* buttons = new QHBoxLayout();
    btnClear = new QPushButton("Clear", this);
    btnClear->setObjectName("btnClear");
    buttons->addWidget(btnClear);
    buttons->addStretch(1);
    kv::AddOkCancel(this, buttons, btnOk, btnCancel, "btnOk");
    lay->addLayout(buttons);
    connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    Surface->OnPaint = [this](TfrmEmptyForm* s, QPaintEvent*) {
        QPainter p(s);
        p.drawImage(0, 0, Composed());
    };
    Surface->OnMouseDown = [this](TfrmEmptyForm*, QMouseEvent* me) {
        // Left draws black and any other button white; down_ is in picture pixels for the final
        // box, while the drag ends stay in surface pixels for the outline.
        button_ = me->button();
        down_ = ToPicture(me->pos());
        dragFrom_ = dragTo_ = me->pos();
        // The brush paints at the press point too, so a click without moving still leaves a mark.
        if (tool_ == 2) Brush(down_, button_ == Qt::LeftButton);
    };
    Surface->OnMouseMove = [this](TfrmEmptyForm*, QMouseEvent* me) {
        if (button_ == Qt::NoButton) return;
        if (tool_ == 2) {
            Brush(ToPicture(me->pos()), button_ == Qt::LeftButton);
        } else {
            dragTo_ = me->pos();
            Surface->update();
        }
    };
    Surface->OnMouseUp = [this](TfrmEmptyForm*, QMouseEvent* me) {
        if (button_ == Qt::NoButton) return;
        // The box runs from the press point to the release point, both in picture pixels; DrawBox
        // or InvertBox normalizes it.
        const QRect r(down_, ToPicture(me->pos()));
        const bool black = button_ == Qt::LeftButton;
        // The button is cleared before drawing so the repaint shows no dragged outline; a brush
        // release adds nothing more.
        button_ = Qt::NoButton;
        if (tool_ == 0) DrawBox(r, black);
        else if (tool_ == 1) InvertBox(r);
        Surface->update();
    };
    SetBrush(4);
    LocalizeForm(this);
}

void TfrmDetectAreaEdit::SetBrush(int Width) {
    brush_ = Width;
    for (TBrushSample* s : {sp1, sp2, sp3, sp4}) s->SetChosen(s->BrushWidth() == Width);
}

bool TfrmDetectAreaEdit::SetMask(const QImage& Mask, QSize Size) {
    // An empty Size returns false and leaves the mask as it was.
    if (Size.isEmpty()) return false;
    if (!Mask.isNull()) {
        // A mask of another picture size is scaled, staying two-coloured.
        mask_ = Mask.convertToFormat(QImage::Format_RGB32);
        // Fast scaling picks the nearest pixels, so no grey appears between black and white.
        if (mask_.size() != Size) mask_ = mask_.scaled(Size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    } else {
        mask_ = QImage(Size, QImage::Format_RGB32);
        mask_.fill(Qt::white);
    }
    FitToPicture();
    return true;
}

void TfrmDetectAreaEdit::showEvent(QShowEvent* e) {
    QImage pic = onGetPicture_ ? onGetPicture_() : QImage();
    // The picture is kept only when a mask exists to size it, and it is smoothly scaled to the
    // mask so that picture and mask pixels line up in Composed.
    if (!pic.isNull() && !mask_.isNull()) {
        picture_ = pic.convertToFormat(QImage::Format_RGB32);
        if (picture_.size() != mask_.size())
            picture_ = picture_.scaled(mask_.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        picture_ = QImage();
    }
    FitToPicture();
    QDialog::showEvent(e);
}

void TfrmDetectAreaEdit::FitToPicture() {
    // The surface shows the picture at its own size, centred; the window grows to hold it.
    const QSize size = mask_.isNull() ? QSize(320, 240) : mask_.size();
    Surface->setFixedSize(size);
    Panel1->setMinimumSize(size);
    // adjustSize fits the window to the layout, and the next line restores the 341 x 345 minimum.
    adjustSize();
    resize(std::max(width(), kMinWidth), std::max(height(), kMinHeight));
    Surface->update();
}

bool TfrmDetectAreaEdit::Cleared() const {
    // Any pixel whose colour bytes are not all white makes the result false; a null mask counts as
    // cleared.
    for (int y = 0; y < mask_.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(mask_.constScanLine(y));
        for (int x = 0; x < mask_.width(); ++x)
            if ((row[x] & 0xFFFFFF) != 0xFFFFFF) return false;
    }
    return true;
}

void TfrmDetectAreaEdit::btnClearClick() {
    mask_.fill(Qt::white);
    Surface->update();
}

void TfrmDetectAreaEdit::DrawBox(QRect R, bool Black) {
    QPainter p(&mask_);
    p.fillRect(R.normalized().intersected(mask_.rect()), Black ? Qt::black : Qt::white);
    Surface->update();
}

void TfrmDetectAreaEdit::InvertBox(QRect R) {
    const QRect r = R.normalized().intersected(mask_.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(mask_.scanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) row[x] = IsBlack(row[x]) ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    Surface->update();
}

void TfrmDetectAreaEdit::Brush(QPoint P, bool Black) {
    // A square brush_ wide centred on P: width 8 at (10, 10) covers 6 to 13 on each axis, and
    // DrawBox clips it.
    DrawBox(QRect(P.x() - brush_ / 2, P.y() - brush_ / 2, brush_, brush_), Black);
}

QPoint TfrmDetectAreaEdit::ToPicture(QPoint p) const {
    // Scales surface pixels to mask pixels with rounding, and the max guards against a zero-sized
    // surface. With a 640 x 480 mask on a 320 x 240 surface, (100, 50) maps to (200, 100); after
    // FitToPicture the sizes match and the mapping is the identity.
    const int w = std::max(Surface->width(), 1), h = std::max(Surface->height(), 1);
    return {static_cast<int>(p.x() * double(mask_.width()) / w + 0.5),
            static_cast<int>(p.y() * double(mask_.height()) / h + 0.5)};
}

QImage TfrmDetectAreaEdit::Composed() const {
    if (mask_.isNull()) return {};
    QImage img = picture_.isNull() ? QImage(mask_.size(), QImage::Format_RGB32) : picture_.copy();
    if (picture_.isNull()) img.fill(Qt::white);
    // The area is cross-hatched; the picture stays visible between the lines.
    for (int y = 0; y < mask_.height(); ++y) {
        const auto* m = reinterpret_cast<const QRgb*>(mask_.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < mask_.width(); ++x)
            if (IsBlack(m[x]) && ((x + y) % kHatch == 0 || (x - y + kHatch * mask_.height()) % kHatch == 0))
                out[x] = kHatchColor;
    }
    if (img.size() != Surface->size()) img = img.scaled(Surface->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // The outline is drawn after scaling, in surface pixels, which is why the drag ends are kept
    // in those units.
    if (button_ != Qt::NoButton && tool_ != 2) FocusRect(img, QRect(dragFrom_, dragTo_));
    return img;
}
