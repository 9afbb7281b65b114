/*
 * Keeps captured pictures in a side list and shows the selected one at full size in a scroll area.
 * Each list item holds its QImage under a private data role and its name in the second column.
 * Captures come from the callback set with SetOnGetPicture and are named from the prefix and the
 * clock text. Removing, clearing, saving and printing all act on the list items, and each change
 * ends in UpdateButtons so the buttons match the selection and the count. Instance gives one form;
 * closing it drops the callback, and the form is then deleted.
 */
#include "frm_cam_tools_img2.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/tools.h"
#include "media/image_make.h"
#include "media/snapshot_save.h"
#include "platform/paths.h"

namespace {
// A guarded pointer: it turns null once the form, deleted on close, is gone, so Instance(true)
// then builds a new one.
QPointer<TfrmCamTools_Img2> g_instance;
// Column 0 of each list item carries its picture under this role; Picture, ShowSelected, saving
// and printing all read it from there.
constexpr int kPictureRole = Qt::UserRole + 1;

}  // namespace

TfrmCamTools_Img2::TfrmCamTools_Img2(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("frmCamTools_Img2");
    setAttribute(Qt::WA_DeleteOnClose);
    kv::MarkAsForm(this);
    auto* lay = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    lay->addLayout(bar);
    spbCaptureBmp = kv::AddToolButton(this, bar, "spbCaptureBmp", "Capture");
    spbRemove = kv::AddToolButton(this, bar, "spbRemove", "Remove");
    spbSaveCur = kv::AddToolButton(this, bar, "spbSaveCur", "Save");
    spbSaveAll = kv::AddToolButton(this, bar, "spbSaveAll", "Save All");
    spbClear = kv::AddToolButton(this, bar, "spbClear", "Clear");
    spbClose = kv::AddToolButton(this, bar, "spbClose", "Close");
    bar->addStretch(1);
    auto* body = new QHBoxLayout();
    lay->addLayout(body, 1);
    lvFile = new QTreeWidget(this);
    lvFile->setObjectName("lvFile");
    lvFile->setHeaderLabels({"No.", "Name"});
    lvFile->setRootIsDecorated(false);
    lvFile->setFixedWidth(160);
    lvFile->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* mnuPrint = new QAction("Print", lvFile);
    mnuPrint->setObjectName("mnuPrint");
    lvFile->addAction(mnuPrint);
    body->addWidget(lvFile);
    ScrollBox = new QScrollArea(this);
    ScrollBox->setObjectName("ScrollBox");
    Image1 = new QLabel(ScrollBox);
    Image1->setObjectName("Image1");
    kv::SetDesignClass(Image1, "TImage");
    ScrollBox->setWidget(Image1);
    body->addWidget(ScrollBox, 1);
    connect(spbCaptureBmp, &QToolButton::clicked, this, [this] { spbCaptureBmpClick(); });
    connect(spbRemove, &QToolButton::clicked, this, [this] { spbRemoveClick(); });
    connect(spbSaveCur, &QToolButton::clicked, this, [this] { spbSaveCurClick(); });
    connect(spbSaveAll, &QToolButton::clicked, this, [this] { spbSaveAllClick(); });
    connect(spbClear, &QToolButton::clicked, this, [this] { spbClearClick(); });
    connect(spbClose, &QToolButton::clicked, this, [this] { close(); });
    connect(mnuPrint, &QAction::triggered, this, [this] { mnuPrintClick(); });
    // Selecting an item, whether by the user or through setCurrentItem after a capture, shows its
    // picture.
    connect(lvFile, &QTreeWidget::currentItemChanged, this, [this] { ShowSelected(); });
    timeText_ = [] { return QTime::currentTime().toString("hh.mm.ss").toStdString(); };
    LocalizeForm(this);
    UpdateButtons();
}

TfrmCamTools_Img2::~TfrmCamTools_Img2() = default;

TfrmCamTools_Img2* TfrmCamTools_Img2::Instance(bool Create) {
    if (!g_instance && Create) g_instance = new TfrmCamTools_Img2(nullptr);
    return g_instance.data();
}

void TfrmCamTools_Img2::SetPictureSize(int W, int H) {
    if (W <= 0 || H <= 0) return;
    // The room around the picture (the list, the tool row, the scroll box's frame, the margins) as
    // this form's layout takes it, measured: fixed figures fall short of it with another style.
    layout()->activate();
    const QSize around = size() - ScrollBox->maximumViewportSize();
    // Example: a 600 x 400 form whose viewport could reach 420 x 340 leaves 180 x 60 around it, so
    // a 320 x 240 picture gives 500 x 300, and a 160 x 120 one gives 482 x 180.
    resize(std::max(482, W + around.width()), H + around.height());
}

void TfrmCamTools_Img2::SetNamePrefix(const std::string& N) {
    // Names of devices become file names: only the safe form is kept.
    const std::string safe = kv::SafeFileName(N);
    if (safe == lastName_) return;
    lastName_ = safe;
    prefix_ = safe.empty() ? std::string() : safe + "-";
}

int TfrmCamTools_Img2::Count() const { return lvFile->topLevelItemCount(); }

std::string TfrmCamTools_Img2::PictureName(int Index) const {
    QTreeWidgetItem* it = lvFile->topLevelItem(Index);
    return it ? it->text(1).toStdString() : std::string();
}

QImage TfrmCamTools_Img2::Picture(int Index) const {
    QTreeWidgetItem* it = lvFile->topLevelItem(Index);
    return it ? it->data(0, kPictureRole).value<QImage>() : QImage();
}

bool TfrmCamTools_Img2::spbCaptureBmpClick() {
    if (Count() >= MaxPictures) {
        LangMessageBox("IDS_MAX_IMGREC", "IDS_WARNING", 0);
        return false;
    }
    if (!onGetPicture_) return false;
    const QImage pic = onGetPicture_();
    if (pic.isNull()) return false;
    TTools::PlayWavResource("CAPTURE");
    const std::string base = prefix_ + timeText_();
    std::string name = base;
    // Two captures within one second share base text. A clash appends _1, _2 and so on, and the
    // scan restarts after each change, so when base and base_1 are already listed the new name is
    // base_2.
    for (int n = 1, i = 0; i < Count(); ++i)
        if (PictureName(i) == name) {
            name = base + "_" + std::to_string(n++);
            i = -1;   // again from the top of the list
        }
    // Constructing the item with lvFile as parent already appends it, so Count() below is its
    // 1-based position, matching Renumber.
    auto* it = new QTreeWidgetItem(lvFile);
    it->setText(0, QString::number(Count()));
    it->setText(1, QString::fromStdString(name));
    it->setData(0, kPictureRole, pic);
    lvFile->setCurrentItem(it);
    UpdateButtons();
    return true;
}

void TfrmCamTools_Img2::Renumber() {
    // Column 0 holds 1-based positions; running this after a removal leaves no gap in the
    // numbering.
    for (int i = 0; i < Count(); ++i) lvFile->topLevelItem(i)->setText(0, QString::number(i + 1));
}

void TfrmCamTools_Img2::spbRemoveClick() {
    QTreeWidgetItem* cur = lvFile->currentItem();
    if (!cur) return;
    if (LangMessageBox("IDS_SURE_DELCAPTUREBMP", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES)
        return;
    // The position is taken before deletion, so the item that now sits there becomes current, or
    // the last one when the removed item ended the list.
    int idx = lvFile->indexOfTopLevelItem(cur);
    delete cur;
    Renumber();
    if (Count() > 0) lvFile->setCurrentItem(lvFile->topLevelItem(std::min(idx, Count() - 1)));
    ShowSelected();
    UpdateButtons();
}

void TfrmCamTools_Img2::spbClearClick() {
    if (Count() == 0) return;
    if (LangMessageBox("IDS_SURE_DELALLCAPTUREBMP", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES)
        return;
    lvFile->clear();
    ShowSelected();
    UpdateButtons();
}

bool TfrmCamTools_Img2::spbSaveCurClick() {
    QTreeWidgetItem* cur = lvFile->currentItem();
    if (!cur) return false;
    // The names come from device names: only the safe form is proposed.
    return SaveSnapshotAs(cur->data(0, kPictureRole).value<QImage>(), kv::SafeFileName(cur->text(1).toStdString()) + ".bmp",
                          this);
}

bool TfrmCamTools_Img2::spbSaveAllClick() {
    if (Count() == 0) return false;
    std::string folder = kv::Desktop().SelectFolder(GetResString("IDS_INPUT_SAVEPATH"), SnapshotFolder(), this);
    if (folder.empty()) return false;
    // A trailing slash is added once, so each file path is the folder plus the name.
    if (folder.back() != '/') folder += '/';
    bool ok = true;
    for (int i = 0; i < Count(); ++i) {
        // The names come from device names: only the safe form goes into a path.
        const std::string name = kv::SafeFileName(PictureName(i));
        // A name that leaves nothing safe counts as a failure and is skipped rather than saved
        // without a name.
        if (name.empty()) {
            ok = false;
            continue;
        }
        // The save is on the left of &&, so every picture is still written after an earlier
        // failure; ok only records that one failed.
        ok = SaveBitmapAsBmp(Picture(i), folder + name + ".bmp") && ok;
    }
    return ok;
}

bool TfrmCamTools_Img2::mnuPrintClick(bool Ask) {
    QTreeWidgetItem* cur = lvFile->currentItem();
    // False when nothing is selected; Ask is passed on to PrintPicture unchanged.
    return cur && PrintPicture(cur->data(0, kPictureRole).value<QImage>(), this, Ask);
}

void TfrmCamTools_Img2::ShowSelected() {
    QTreeWidgetItem* cur = lvFile->currentItem();
    if (!cur) {
        Image1->clear();
        Image1->setVisible(false);
    } else {
        const QImage pic = cur->data(0, kPictureRole).value<QImage>();
        Image1->setPixmap(QPixmap::fromImage(pic));
        // The label takes the picture's own size, so the scroll area scrolls rather than scaling
        // it.
        Image1->resize(pic.size());
        Image1->setVisible(true);
    }
    UpdateButtons();
}

void TfrmCamTools_Img2::UpdateButtons() {
    const bool sel = lvFile->currentItem() != nullptr;
    spbRemove->setEnabled(sel);
    spbSaveCur->setEnabled(sel);
    spbClear->setEnabled(Count() > 0);
    spbSaveAll->setEnabled(Count() > 0);
}

void TfrmCamTools_Img2::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // Return, Enter and F2 each take a capture, with the same checks as the button.
    case Qt::Key_F2: spbCaptureBmpClick(); break;
    case Qt::Key_Escape: close(); break;
    default: QWidget::keyPressEvent(e);
    }
}

void TfrmCamTools_Img2::closeEvent(QCloseEvent* e) {
    // The source is no longer asked for pictures once the window closes, even before the deferred
    // deletion.
    onGetPicture_ = nullptr;
    QWidget::closeEvent(e);
}
