// The viewing half of the history forms: the files of an alarm folder, and the viewer that fits a
// file (picture viewer, own playback viewer, or the fallback player).
#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QMenu;
class QTreeWidget;
class TfrmImgView;
class TfrmNormPlayer;
class TfrmVideoView;

class TfrmMgr_Item : public QWidget {
public:
    explicit TfrmMgr_Item(QWidget* parent = nullptr);
    ~TfrmMgr_Item() override;

    // Lists the recordings and pictures of a folder (kind "alarm"); "" or a missing folder lists nothing.
    void ShowFolder(const std::string& Folder, const std::string& Kind);
    // The same file and kind again: 1, nothing done; otherwise the file is opened: 0.
    int ShowFile(const std::string& FileName, const std::string& Kind);
    // "" stops and clears every viewer.
    void OpenFile(const std::string& FileName);
    void PlaySelected();
    // Deletes the selected files of the folder (needs the alarm delete right).
    void DeleteSelectedFiles();
    // Forgets the shown file or folder and clears the viewers (before deleting it).
    void StopShowing();
    // Where a file may be deleted from; every delete is confined to these trees.
    void SetDeleteRoots(std::function<bool(const std::string& Path)> Allowed) { allowed_ = std::move(Allowed); }

    TfrmImgView* ImgView() const { return imgView_; }
    TfrmVideoView* VideoView() const { return videoView_; }
    TfrmNormPlayer* NormPlayer() const { return normPlayer_; }
    const std::string& CurFile() const { return curFile_; }
    const std::string& CurKind() const { return curKind_; }

    QWidget* plShow = nullptr;
    QWidget* plAlarm = nullptr;
    QTreeWidget* lvAlarmFiles = nullptr;
    QMenu* pmplvAlarm = nullptr;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void ListFolder();
    void ShowOnly(QWidget* w);
    // Registers the file shown (no delete of the storage manager takes it), "" none.
    void Keep(const std::string& FileName);
    std::string kept_;
    TfrmImgView* imgView_ = nullptr;
    TfrmVideoView* videoView_ = nullptr;
    TfrmNormPlayer* normPlayer_ = nullptr;
    std::string curFile_, curKind_, curFolder_;
    std::function<bool(const std::string&)> allowed_;
};

// False while a writer holds it; true when it is gone or was removed. Never follows links.
bool DeleteHistoryFile(const std::string& Path);
// Removes a folder tree without following links; files still being written stay.
void DeleteHistoryTree(const std::string& Folder);
