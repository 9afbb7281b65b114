#pragma once
// Desktop services for tests: records every call and answers from a script; never shows a
// window, never blocks. Thread-safe.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop_services.h"

namespace kv {

class FakeDesktopServices : public DesktopServices {
public:
    struct MessageBoxCall { std::string text, caption; unsigned flags; };
    struct BalloonCall { std::string title, text; TrayIconKind kind; int timeoutMs; };
    struct PickerCall { std::string kind, caption, start, filter; };  // kind: folder/open/opens/save

    // Scripted answers, used first in, first out; when a queue is empty the default answers:
    // message boxes IDOK for MB_OK/MB_OKCANCEL, IDYES for yes/no kinds (see defaultMessageBoxAnswer).
    void QueueMessageBoxAnswer(int answer);
    void QueuePickerAnswer(const std::string& path);   // folder, open and save pickers
    void QueuePickerAnswers(const std::vector<std::string>& paths);  // OpenFileNames
    int defaultMessageBoxAnswer = 0;  // 0 = IDOK or IDYES by kind

    std::vector<MessageBoxCall> MessageBoxes() const;
    std::vector<PickerCall> Pickers() const;
    std::vector<BalloonCall> Balloons() const;
    std::vector<std::string> OpenedUrls() const;
    std::vector<std::string> PlayedSounds() const;
    std::string TrayToolTip() const;
    bool TrayIconSet() const;
    void Clear();
    // Calls the activation callback as the tray would.
    void ActivateTray(TrayActivation reason);

    // Screens reported (default one 1920x1080 screen at 0,0).
    void SetScreens(const std::vector<QRect>& screens);

    int MessageBox(const std::string& text, const std::string& caption, unsigned flags, QWidget* parent) override;
    std::string SelectFolder(const std::string& caption, const std::string& startDir, QWidget* parent) override;
    std::string OpenFileName(const std::string& caption, const std::string& startDir, const std::string& filter,
                             QWidget* parent) override;
    std::vector<std::string> OpenFileNames(const std::string& caption, const std::string& startDir,
                                           const std::string& filter, QWidget* parent) override;
    std::string SaveFileName(const std::string& caption, const std::string& startPath, const std::string& filter,
                             QWidget* parent) override;

    bool TrayAvailable() override { return true; }
    void TraySetIcon(const QIcon& icon) override;
    void TraySetVisible(bool visible) override;
    bool TrayVisible() override;
    void TraySetToolTip(const std::string& text) override;
    void TrayShowBalloon(const std::string& title, const std::string& text, TrayIconKind kind, int timeoutMs) override;
    void TraySetMenu(QMenu* menu) override;
    void TraySetActivated(std::function<void(TrayActivation)> callback) override;

    bool OpenUrl(const std::string& url) override;
    bool OpenFile(const std::string& path) override;

    bool SetAutorun(bool enable, const std::string& name, const std::string& command) override;
    bool IsAutorun(const std::string& name) override;
    std::string AutorunCommand(const std::string& name) const;

    int ScreenCount() override;
    QRect ScreenGeometry(int index) override;
    QRect ScreenWorkArea(int index) override;
    int PrimaryScreen() override { return 0; }

    bool PlaySound(const std::string& file) override;
    bool playSoundResult = true;

private:
    mutable std::mutex mutex_;
    std::deque<int> boxAnswers_;
    std::deque<std::vector<std::string>> pickerAnswers_;
    std::vector<MessageBoxCall> boxes_;
    std::vector<PickerCall> pickers_;
    std::vector<BalloonCall> balloons_;
    std::vector<std::string> urls_;
    std::vector<std::string> sounds_;
    std::vector<std::pair<std::string, std::string>> autorun_;
    std::vector<QRect> screens_{QRect(0, 0, 1920, 1080)};
    std::string toolTip_;
    bool trayVisible_ = false;
    bool trayIconSet_ = false;
    QMenu* trayMenu_ = nullptr;
    std::function<void(TrayActivation)> activated_;
};

}  // namespace kv
