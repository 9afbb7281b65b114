/*
 * A window that collects captured pictures. Capture asks onGetPicture_ for an image and appends
 * it, the arrow buttons and keys move index_, and Remove, Clear and the two Save buttons act on
 * the list. ShowCurrent shows the picture at index_, updates the "n/m" label, resizes the form to
 * the picture and enables the buttons; every change to pictures_ or index_ is followed by it.
 * PlaceControls lays out the picture and the tool panel by hand, on every resize too.
 */
#include "frm_cam_tools_img.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/tools.h"
#include "media/image_make.h"
#include "media/snapshot_save.h"

namespace {
constexpr int kMinClientWidth = 400;
constexpr int kGap = 8;   // above the picture and between it and the tool panel
}  // namespace

TfrmCamTools_Img::TfrmCamTools_Img(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("frmCamTools_Img");
    kv::MarkAsForm(this);
    // The form is sized to the shown picture, so the picture and the tool panel are placed by hand.
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setAlignment(Qt::AlignCenter);
    kv::SetDesignClass(Image1, "TImage");
    plTool = new QWidget(this);
    plTool->setObjectName("plTool");
    auto* bar = new QHBoxLayout(plTool);
    bar->setContentsMargins(4, 0, 4, 0);
    spbCaptureBmp = kv::AddToolButton(this, bar, "spbCaptureBmp", "Capture");
    spbPre = kv::AddToolButton(this, bar, "spbPre", "<");
    lblCurIndex = new QLabel(this);
    lblCurIndex->setObjectName("lblCurIndex");
    bar->addWidget(lblCurIndex);
    spbNext = kv::AddToolButton(this, bar, "spbNext", ">");
    spbRemove = kv::AddToolButton(this, bar, "spbRemove", "Remove");
    spbClear = kv::AddToolButton(this, bar, "spbClear", "Clear");
    spbSaveCur = kv::AddToolButton(this, bar, "spbSaveCur", "Save");
    spbSaveAll = kv::AddToolButton(this, bar, "spbSaveAll", "Save All");
    spbHelp = kv::AddToolButton(this, bar, "spbHelp", "Help");
    spbClose = kv::AddToolButton(this, bar, "spbClose", "Close");
    connect(spbCaptureBmp, &QToolButton::clicked, this, [this] { spbCaptureBmpClick(); });
    connect(spbPre, &QToolButton::clicked, this, [this] { spbPreClick(); });
    connect(spbNext, &QToolButton::clicked, this, [this] { spbNextClick(); });
    connect(spbRemove, &QToolButton::clicked, this, [this] { spbRemoveClick(); });
    connect(spbClear, &QToolButton::clicked, this, [this] { spbClearClick(); });
    connect(spbSaveCur, &QToolButton::clicked, this, [this] { spbSaveCurClick(); });
    connect(spbSaveAll, &QToolButton::clicked, this, [this] { spbSaveAllClick(); });
    connect(spbHelp, &QToolButton::clicked, this, [] { TTools::ShowHelpTopic("sy_use_tool_img.htm"); });
    connect(spbClose, &QToolButton::clicked, this, [this] { close(); });
    LocalizeForm(this);
    spbHelp->setVisible(TTools::HelpFileExists());
    ShowCurrent();
}

void TfrmCamTools_Img::spbCaptureBmpClick() {
    // Without a picture source, or when it gives a null image, nothing is played or added.
    if (!onGetPicture_) return;
    QImage pic = onGetPicture_();
    if (pic.isNull()) return;
    TTools::PlayWavResource("CAPTURE");
    AddPicture(pic);
}

bool TfrmCamTools_Img::AddPicture(const QImage& Picture) {
    if (Count() > MaxPictures) {
        LangMessageBox("IDS_MAX_IMGREC", "IDS_WARNING", kv::MB_ICONWARNING);
        return false;
    }
    pictures_.push_back(Picture);
    // The new picture becomes the current one.
    index_ = Count() - 1;
    ShowCurrent();
    return true;
}

void TfrmCamTools_Img::ShowCurrent() {
    const QImage* cur = Current();
    if (!cur) {
        Image1->clear();
        Image1->hide();
        lblCurIndex->setText("0/0");
    } else {
        Image1->setPixmap(QPixmap::fromImage(*cur));
        Image1->show();
        lblCurIndex->setText(QString::fromStdString(kv::FormatText("%d/%d", {index_ + 1, Count()})));
        // The client area fits the picture: at least 400 wide, the tool panel below it.
        resize(std::max(cur->width(), kMinClientWidth), cur->height() + ToolPanelHeight() + 2 * kGap);
    }
    PlaceControls();
    spbPre->setEnabled(index_ > 0);
    // Next is enabled only when a later picture exists; with index_ at -1 both arrows are off.
    spbNext->setEnabled(index_ >= 0 && index_ < Count() - 1);
    spbClear->setEnabled(Count() > 0);
    spbRemove->setEnabled(cur != nullptr);
    spbSaveCur->setEnabled(cur != nullptr);
    // Save All follows the current picture, as Remove and Save do.
    spbSaveAll->setEnabled(cur != nullptr);
}

void TfrmCamTools_Img::spbPreClick() {
    if (index_ > 0) --index_;
    ShowCurrent();
}

void TfrmCamTools_Img::spbNextClick() {
    if (index_ < Count() - 1) ++index_;
    ShowCurrent();
}

void TfrmCamTools_Img::spbRemoveClick() {
    if (index_ < 0) return;
    if (LangMessageBox("IDS_SURE_DELCAPTUREBMP", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES)
        return;
    pictures_.erase(pictures_.begin() + index_);
    // Removing the last picture moves index_ back one; removing the only one leaves -1.
    if (index_ >= Count()) index_ = Count() - 1;
    ShowCurrent();
}

void TfrmCamTools_Img::spbClearClick() {
    if (pictures_.empty()) return;
    if (LangMessageBox("IDS_SURE_DELALLCAPTUREBMP", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES)
        return;
    pictures_.clear();
    index_ = -1;
    ShowCurrent();
}

bool TfrmCamTools_Img::spbSaveCurClick() {
    const QImage* cur = Current();
    // The suggested file name is the picture's 1-based position, e.g. 3.bmp for the third.
    return cur && SaveSnapshotAs(*cur, std::to_string(index_ + 1) + ".bmp", this);
}

int TfrmCamTools_Img::ToolPanelHeight() const { return plTool->sizeHint().height(); }

void TfrmCamTools_Img::PlaceControls() {
    const int toolH = ToolPanelHeight();
    if (const QImage* cur = Current())
        Image1->setGeometry((width() - cur->width()) / 2, kGap, cur->width(), cur->height());
    plTool->setGeometry(0, height() - toolH - kGap, width(), toolH);
}

void TfrmCamTools_Img::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    PlaceControls();
}

bool TfrmCamTools_Img::spbSaveAllClick() {
    if (pictures_.empty()) return false;
    std::string folder = kv::Desktop().SelectFolder(GetResString("IDS_INPUT_SAVEPATH"), SnapshotFolder(), this);
    if (folder.empty()) return false;
    // Makes sure each file name is appended inside the chosen folder.
    if (folder.back() != '/') folder += '/';
    bool ok = true;
    for (int i = 0; i < Count(); ++i)
        ok = SaveBitmapAsBmp(pictures_[static_cast<size_t>(i)], folder + std::to_string(i + 1) + ".bmp") && ok;
    return ok;
}

void TfrmCamTools_Img::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: spbCaptureBmpClick(); break;
    case Qt::Key_PageUp: spbPreClick(); break;
    case Qt::Key_PageDown: spbNextClick(); break;
    // With an empty list End gives -1 and Home sets -1, so both land on no picture.
    case Qt::Key_End: index_ = Count() - 1; ShowCurrent(); break;
    case Qt::Key_Home: index_ = Count() > 0 ? 0 : -1; ShowCurrent(); break;
    case Qt::Key_Delete: spbRemoveClick(); break;
    case Qt::Key_Escape: close(); break;
    default: QWidget::keyPressEvent(e);
    }
}
