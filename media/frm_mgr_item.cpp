/*
 * Lists the recordings and pictures of a history folder and shows the chosen file in a viewer that
 * fits its extension; each viewer is created inside plShow the first time it is needed. ShowFolder
 * fills the list through ListFolder, and a single selection in the list calls OpenFile; ShowFile
 * opens one file with the list hidden. OpenFile registers the shown path with the disk manager
 * through Keep, so storage cleanup passes it over, and then picks the picture view, the own video
 * view or the fallback player. DeleteSelectedFiles closes the viewers first, then removes each
 * selected file that the delete-root filter admits, using DeleteHistoryFile.
 */
#include "frm_mgr_item.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "codec/avi_reader.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/rec_disk_manager.h"
#include "core/tools.h"
#include "media/frm_img_view.h"
#include "media/frm_norm_player.h"
#include "media/frm_video_view.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace {
// Gives the lower-cased extension with its dot, so "A.JPG" gives ".jpg"; a name with no extension
// gives an empty string, which matches no kind below.
std::string Ext(const std::string& f) { return kv::LowerCase(fs::path(f).extension().string()); }
bool IsPicture(const std::string& e) { return e == ".jpg" || e == ".bmp"; }
}  // namespace

bool DeleteHistoryFile(const std::string& Path) {
    std::error_code ec;
    // symlink_status judges a link itself rather than its target, so a link is removed as a link
    // and nothing outside the tree is touched.
    const auto st = fs::symlink_status(Path, ec);
    // A path that is already missing, or whose status cannot be read, counts as deleted, so the
    // caller drops its row instead of keeping a file that is not there.
    if (ec || !fs::exists(st)) return true;
    // Only regular files are checked for an open writer; links and other entries go straight to
    // remove.
    if (fs::is_regular_file(st) && !TTools::CanOpenFile(Path)) return false;   // being written
    // True only when remove reports a removal and no error code was set.
    return fs::remove(Path, ec) && !ec;
}

void DeleteHistoryTree(const std::string& Folder) {
    std::error_code ec;
    // Anything that is not a directory (a file, a link, a missing path) is handled as one file and
    // not walked.
    if (!fs::is_directory(fs::symlink_status(Folder, ec))) {
        DeleteHistoryFile(Folder);
        return;
    }
    // Iteration stops at the first error: entries visited so far are processed and the rest stay.
    // Subfolders are emptied before this folder's own remove, because fs::remove deletes only
    // empty directories.
    for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (fs::is_directory(fs::symlink_status(it->path(), e2))) DeleteHistoryTree(it->path().string());
        else DeleteHistoryFile(it->path().string());
    }
    fs::remove(Folder, ec);   // fails, keeping the folder, while a file still being written is in it
}

// The alarm list panel is fixed at 220 px and stays hidden until ShowFolder; plShow gets stretch
// 1, so the viewer takes all the remaining width.
TfrmMgr_Item::TfrmMgr_Item(QWidget* parent) : QWidget(parent) {
    setObjectName("frmMgr_Item");
    kv::MarkAsForm(this);
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    plAlarm = new QWidget(this);
    plAlarm->setObjectName("plAlarm");
    plAlarm->setFixedWidth(220);
    auto* al = new QVBoxLayout(plAlarm);
    al->setContentsMargins(0, 0, 0, 0);
    lvAlarmFiles = new QTreeWidget(plAlarm);
    lvAlarmFiles->setObjectName("lvAlarmFiles");
    lvAlarmFiles->setHeaderLabels({"File", "Size"});
    lvAlarmFiles->setRootIsDecorated(false);
    lvAlarmFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    al->addWidget(lvAlarmFiles);
    lay->addWidget(plAlarm);
    plAlarm->setVisible(false);
    plShow = new QWidget(this);
    plShow->setObjectName("plShow");
    new QVBoxLayout(plShow);
    plShow->layout()->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(plShow, 1);

    pmplvAlarm = new QMenu(this);
    pmplvAlarm->setObjectName("pmplvAlarm");
    auto* mnuAlarm_Del = pmplvAlarm->addAction("Delete");
    mnuAlarm_Del->setObjectName("mnuAlarm_Del");
    auto* mnuAlarm_SelAll = pmplvAlarm->addAction("Select All");
    mnuAlarm_SelAll->setObjectName("mnuAlarm_SelAll");
    lvAlarmFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lvAlarmFiles, &QWidget::customContextMenuRequested, this,
            [this](QPoint p) { pmplvAlarm->popup(lvAlarmFiles->viewport()->mapToGlobal(p)); });
    connect(mnuAlarm_Del, &QAction::triggered, this, [this] { DeleteSelectedFiles(); });
    connect(mnuAlarm_SelAll, &QAction::triggered, this, [this] { lvAlarmFiles->selectAll(); });
    // Only a selection of exactly one row opens a file; widening the selection to several rows for
    // a delete leaves the current viewer as it is.
    connect(lvAlarmFiles, &QTreeWidget::itemSelectionChanged, this, [this] {
        const auto sel = lvAlarmFiles->selectedItems();
        if (sel.size() == 1) OpenFile(sel[0]->data(0, Qt::UserRole).toString().toStdString());
    });
    connect(lvAlarmFiles, &QTreeWidget::itemDoubleClicked, this, [this] { PlaySelected(); });
    LocalizeForm(this);
}

// Releases the disk manager's hold on the shown file before the viewers go; the picture view is
// not deleted here and goes with its Qt parent plShow.
TfrmMgr_Item::~TfrmMgr_Item() {
    Keep("");
    // The viewer's player ends before anything it draws into.
    delete videoView_;
    videoView_ = nullptr;
    delete normPlayer_;
    normPlayer_ = nullptr;
}

void TfrmMgr_Item::ShowOnly(QWidget* w) {
    // Shows w and hides every other viewer created so far; viewers not yet made are skipped, and
    // passing nullptr hides all of them.
    for (QWidget* v : std::initializer_list<QWidget*>{imgView_, videoView_, normPlayer_})
        if (v) v->setVisible(v == w);
}

void TfrmMgr_Item::ShowFolder(const std::string& Folder, const std::string& Kind) {
    // The same folder and kind while the list is already visible is a no-op, which keeps the
    // selection and the running viewer; any other call clears curFile_ and rebuilds the list.
    if (Kind == curKind_ && Folder == curFolder_ && plAlarm->isVisible()) return;
    curKind_ = Kind;
    curFolder_ = Folder;
    curFile_.clear();
    plAlarm->setVisible(true);
    ListFolder();
}

void TfrmMgr_Item::ListFolder() {
    lvAlarmFiles->clear();
    std::vector<std::string> files;
    std::error_code ec;
    // An alarm without a folder lists nothing (never the current directory).
    if (!curFolder_.empty() && fs::is_directory(curFolder_, ec)) {
        // Only regular files with one of the five extensions (compared lower-case) are listed.
        // std::sort orders the names byte-wise, so "B.avi" comes before "a.avi".
        for (auto it = fs::directory_iterator(curFolder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string e = Ext(it->path().string());
            if (it->is_regular_file() && (e == ".avi" || e == ".avz" || e == ".jpg" || e == ".bmp" || e == ".wmv"))
                files.push_back(it->path().filename().string());
        }
    }
    std::sort(files.begin(), files.end());
    // The full path goes into Qt::UserRole of column 0; OpenFile and the delete read it back from
    // there.
    const std::string base = kv::IncludeTrailingSlash(curFolder_);
    for (const auto& f : files) {
        auto* it = new QTreeWidgetItem(lvAlarmFiles);
        it->setText(0, QString::fromStdString(f));
        it->setText(1, QString::fromStdString(TTools::SizeToText(TTools::GetFileSize(base + f))));
        it->setData(0, Qt::UserRole, QString::fromStdString(base + f));
        // Pictures get a file icon; every other listed kind gets a play icon.
        it->setIcon(0, style()->standardIcon(IsPicture(Ext(f)) ? QStyle::SP_FileIcon : QStyle::SP_MediaPlay));
    }
    // Making the first row current also selects it, which fires itemSelectionChanged and opens
    // that file; an empty list closes the viewers instead.
    if (lvAlarmFiles->topLevelItemCount() > 0) lvAlarmFiles->setCurrentItem(lvAlarmFiles->topLevelItem(0));
    else OpenFile("");
}

int TfrmMgr_Item::ShowFile(const std::string& FileName, const std::string& Kind) {
    // Returns 1 without reopening only when the name is non-empty and both name and kind match; an
    // empty name always reaches OpenFile, which clears the viewers.
    if (FileName == curFile_ && Kind == curKind_ && !FileName.empty()) return 1;
    curFile_ = FileName;
    curKind_ = Kind;
    // Clearing the folder makes a later ShowFolder of the previous folder reload it rather than
    // hit the no-op case.
    curFolder_.clear();
    plAlarm->setVisible(false);
    OpenFile(FileName);
    return 0;
}

void TfrmMgr_Item::StopShowing() {
    // The kind is kept; only the file, the folder and the list are dropped.
    curFile_.clear();
    curFolder_.clear();
    lvAlarmFiles->clear();
    OpenFile("");
}

void TfrmMgr_Item::Keep(const std::string& FileName) {
    // At most one path is registered per item. Passing the same name again unregisters it and
    // registers it anew.
    if (!kept_.empty()) TRecDiskManager::UnregisterShownPath(kept_);
    kept_ = FileName;
    if (!kept_.empty()) TRecDiskManager::RegisterShownPath(kept_);
}

void TfrmMgr_Item::OpenFile(const std::string& FileName) {
    // What the user views stays on the disk while it is shown: a low-space delete or the age
    // purge takes it once another file is chosen or the list closes.
    Keep("");
    // Every viewer is hidden and the fallback player drops its file before the new one is
    // examined, so a file that fails the checks below leaves nothing shown.
    if (normPlayer_) {
        normPlayer_->SetFileName("");
        normPlayer_->hide();
    }
    if (videoView_) videoView_->hide();
    if (imgView_) imgView_->hide();
    if (FileName.empty()) {
        if (imgView_) imgView_->ShowFile("");
        if (videoView_) videoView_->CloseFile();
        return;
    }
    std::error_code ec;
    // A name that is missing or not a regular file gets the "cannot open" warning, not the "being
    // written" one.
    if (!fs::is_regular_file(FileName, ec)) {
        // Gone (deleted outside the program, storage not mounted): not "being written".
        LangMessageBox("IDS_FILENOOPEN", "IDS_WARNING", kv::MB_ICONWARNING);
        return;
    }
    if (!TTools::CanOpenFile(FileName)) {
        kv::Desktop().MessageBox(kv::FormatResString("IDS_FILEWRITING", {FileName}), GetResString("IDS_WARNING"),
                                 kv::MB_ICONWARNING, this);
        return;
    }
    // The hold is taken only after both checks have passed, so a file that was never shown is not
    // held.
    Keep(FileName);
    const std::string e = Ext(FileName);
    auto place = [this](QWidget* w) {
        plShow->layout()->addWidget(w);
        kv::MarkAsForm(w);
    };
    if (IsPicture(e)) {
        if (!imgView_) {
            imgView_ = new TfrmImgView(plShow);
            place(imgView_);
        }
        // The own video view is closed, not just hidden, so it stops reading the previous
        // recording.
        if (videoView_) videoView_->CloseFile();
        ShowOnly(imgView_);
        imgView_->ShowFile(FileName);
    } else if (e == ".avi" && ProbeAviFile(FileName) != 1) {
        if (ProbeAviFile(FileName) < 0) {
            LangMessageBox("IDS_ERR_VIDEOFILE", "IDS_WARNING", kv::MB_ICONWARNING);
            return;
        }
        if (!videoView_) {
            videoView_ = new TfrmVideoView(plShow);
            place(videoView_);
        }
        ShowOnly(videoView_);
        videoView_->OpenFile(FileName);
    } else if (e == ".avi" || e == ".avz" || e == ".wmv") {
        if (!normPlayer_) {
            normPlayer_ = new TfrmNormPlayer(plShow);
            place(normPlayer_);
        }
        if (videoView_) videoView_->CloseFile();
        ShowOnly(normPlayer_);
        normPlayer_->SetFileName(FileName);
    }
}

void TfrmMgr_Item::PlaySelected() {
    // Play goes to whichever video viewer is visible; with the picture view shown, nothing
    // happens.
    if (videoView_ && videoView_->isVisible()) videoView_->btPlayClick();
    else if (normPlayer_ && normPlayer_->isVisible()) normPlayer_->btPlayClick();
}

void TfrmMgr_Item::DeleteSelectedFiles() {
    const auto sel = lvAlarmFiles->selectedItems();
    // An empty selection returns before the right is checked, and both cases return before the
    // confirmation is asked.
    if (sel.isEmpty() || !TAuthData::CheckRight(Auth_DelAlarm, true)) return;
    if (LangMessageBox("IDS_SURE_DELREC", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES) return;
    // Closing the viewers first releases the Keep hold and the file handles, so the shown file can
    // be deleted too.
    OpenFile("");
    for (QTreeWidgetItem* it : sel) {
        const std::string path = it->data(0, Qt::UserRole).toString().toStdString();
        // Paths the filter rejects keep their rows; a row is removed only when DeleteHistoryFile
        // succeeds, so a file still being written stays listed.
        if (allowed_ && !allowed_(path)) continue;
        if (DeleteHistoryFile(path)) delete it;
    }
}

void TfrmMgr_Item::keyPressEvent(QKeyEvent* e) {
    // Delete acts only while the list has focus; every other key goes to the default handling.
    if (e->key() == Qt::Key_Delete && lvAlarmFiles->hasFocus()) {
        DeleteSelectedFiles();
        return;
    }
    QWidget::keyPressEvent(e);
}
