/*
 * Test double for the desktop services: each dialog, tray, URL, autorun, screen and sound call is
 * recorded under one mutex, and dialogs answer from first-in-first-out queues the test fills
 * beforehand. Message boxes draw from their own answer queue, while all four picker kinds share a
 * single queue consumed in call order. The accessors return copies of the recorded lists, so a
 * test can read them while other threads keep calling. The tray activation callback is stored by
 * TraySetActivated and fired when the test calls ActivateTray.
 */
#include "support/fake_desktop_services.h"

namespace kv {

void FakeDesktopServices::QueueMessageBoxAnswer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    boxAnswers_.push_back(answer);
}

// An empty path queues an empty answer, so the next picker returns nothing, as if cancelled, but
// still uses up its slot in the queue.
void FakeDesktopServices::QueuePickerAnswer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    pickerAnswers_.push_back(path.empty() ? std::vector<std::string>{} : std::vector<std::string>{path});
}

// The whole list becomes one queue entry; a single-path picker given such an entry returns only
// its first path.
void FakeDesktopServices::QueuePickerAnswers(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    pickerAnswers_.push_back(paths);
}

std::vector<FakeDesktopServices::MessageBoxCall> FakeDesktopServices::MessageBoxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

std::vector<FakeDesktopServices::PickerCall> FakeDesktopServices::Pickers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pickers_;
}

std::vector<FakeDesktopServices::BalloonCall> FakeDesktopServices::Balloons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return balloons_;
}

std::vector<std::string> FakeDesktopServices::OpenedUrls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
}

std::vector<std::string> FakeDesktopServices::PlayedSounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sounds_;
}

std::string FakeDesktopServices::TrayToolTip() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toolTip_;
}

bool FakeDesktopServices::TrayIconSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trayIconSet_;
}

// Empties only the answer queues and call records; the tooltip, icon flag, tray visibility, menu,
// callback, autorun entries and screens keep their values.
void FakeDesktopServices::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    boxAnswers_.clear();
    pickerAnswers_.clear();
    boxes_.clear();
    pickers_.clear();
    balloons_.clear();
    urls_.clear();
    sounds_.clear();
}

// The callback is copied under the lock and invoked after the lock is released, so a callback that
// calls back into this object, for example to set the tooltip, does not try to take the
// non-recursive mutex a second time.
void FakeDesktopServices::ActivateTray(TrayActivation reason) {
    std::function<void(TrayActivation)> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = activated_;
    }
    if (cb) cb(reason);
}

void FakeDesktopServices::SetScreens(const std::vector<QRect>& screens) {
    std::lock_guard<std::mutex> lock(mutex_);
    screens_ = screens;
}

// The call is recorded before an answer is chosen. The order is a queued answer, else a non-zero
// defaultMessageBoxAnswer, else an answer by button kind. For example, MB_RETRYCANCEL plus icon
// bits, masked with MB_TYPEMASK, leaves MB_RETRYCANCEL and gives IDRETRY.
int FakeDesktopServices::MessageBox(const std::string& text, const std::string& caption, unsigned flags, QWidget*) {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back({text, caption, flags});
    if (!boxAnswers_.empty()) {
        int a = boxAnswers_.front();
        boxAnswers_.pop_front();
        return a;
    }
    if (defaultMessageBoxAnswer != 0) return defaultMessageBoxAnswer;
    switch (flags & MB_TYPEMASK) {
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDOK;
    }
}

namespace {

// Takes the front answer off the shared picker queue; an empty queue yields an empty list, which
// the single-path pickers turn into an empty string.
template <typename Queue>
std::vector<std::string> Pop(Queue& q) {
    if (q.empty()) return {};
    std::vector<std::string> v = q.front();
    q.pop_front();
    return v;
}

}  // namespace

std::string FakeDesktopServices::SelectFolder(const std::string& caption, const std::string& startDir, QWidget*) {
    std::lock_guard<std::mutex> lock(mutex_);
    pickers_.push_back({"folder", caption, startDir, ""});
    auto v = Pop(pickerAnswers_);
    return v.empty() ? std::string() : v.front();
}

std::string FakeDesktopServices::OpenFileName(const std::string& caption, const std::string& startDir,
                                              const std::string& filter, QWidget*) {
    std::lock_guard<std::mutex> lock(mutex_);
    pickers_.push_back({"open", caption, startDir, filter});
    auto v = Pop(pickerAnswers_);
    return v.empty() ? std::string() : v.front();
}

std::vector<std::string> FakeDesktopServices::OpenFileNames(const std::string& caption, const std::string& startDir,
                                                            const std::string& filter, QWidget*) {
    std::lock_guard<std::mutex> lock(mutex_);
    pickers_.push_back({"opens", caption, startDir, filter});
    return Pop(pickerAnswers_);
}

std::string FakeDesktopServices::SaveFileName(const std::string& caption, const std::string& startPath,
                                              const std::string& filter, QWidget*) {
    std::lock_guard<std::mutex> lock(mutex_);
    pickers_.push_back({"save", caption, startPath, filter});
    auto v = Pop(pickerAnswers_);
    return v.empty() ? std::string() : v.front();
}

void FakeDesktopServices::TraySetIcon(const QIcon&) {
    std::lock_guard<std::mutex> lock(mutex_);
    trayIconSet_ = true;
}

void FakeDesktopServices::TraySetVisible(bool visible) {
    std::lock_guard<std::mutex> lock(mutex_);
    trayVisible_ = visible;
}

bool FakeDesktopServices::TrayVisible() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trayVisible_;
}

void FakeDesktopServices::TraySetToolTip(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    toolTip_ = text;
}

void FakeDesktopServices::TrayShowBalloon(const std::string& title, const std::string& text, TrayIconKind kind,
                                          int timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    balloons_.push_back({title, text, kind, timeoutMs});
}

void FakeDesktopServices::TraySetMenu(QMenu* menu) {
    std::lock_guard<std::mutex> lock(mutex_);
    trayMenu_ = menu;
}

void FakeDesktopServices::TraySetActivated(std::function<void(TrayActivation)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    activated_ = std::move(callback);
}

bool FakeDesktopServices::OpenUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    urls_.push_back(url);
    return true;
}

// Opened files go into the same list as URLs, so OpenedUrls shows both in call order.
bool FakeDesktopServices::OpenFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    urls_.push_back(path);
    return true;
}

// Any existing entry for name is removed first, and enable re-adds it at the end, so each name has
// at most one entry and re-enabling replaces its command. Disabling an absent name changes nothing
// and still returns true.
bool FakeDesktopServices::SetAutorun(bool enable, const std::string& name, const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = autorun_.begin(); it != autorun_.end(); ++it) {
        if (it->first == name) {
            autorun_.erase(it);
            break;
        }
    }
    if (enable) autorun_.emplace_back(name, command);
    return true;
}

bool FakeDesktopServices::IsAutorun(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : autorun_)
        if (a.first == name) return true;
    return false;
}

std::string FakeDesktopServices::AutorunCommand(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : autorun_)
        if (a.first == name) return a.second;
    return {};
}

int FakeDesktopServices::ScreenCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(screens_.size());
}

// An index outside 0..count-1 yields a default-constructed QRect; this includes every index after
// SetScreens with an empty list.
QRect FakeDesktopServices::ScreenGeometry(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(screens_.size())) return {};
    return screens_[static_cast<size_t>(index)];
}

// The work area is reported as the full screen geometry.
QRect FakeDesktopServices::ScreenWorkArea(int index) { return ScreenGeometry(index); }

bool FakeDesktopServices::PlaySound(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    sounds_.push_back(file);
    return playSoundResult;
}

}  // namespace kv
