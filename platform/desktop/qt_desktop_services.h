/*
 * Declares the Qt Widgets implementation of the DesktopServices interface. It covers message
 * boxes, folder and file dialogs, a system tray icon, opening URLs and files, autorun
 * registration, screen geometry, and sound playback. Each method after the destructor overrides
 * the interface, so callers reach it through a DesktopServices reference. Its state lives in a
 * private Impl that d_ owns.
 */
#pragma once
// Desktop services on Qt Widgets.

#include <memory>

#include "platform/desktop/desktop_services.h"

// Only a pointer to the tray class is needed here, so the class is declared rather than its header
// included.
class QSystemTrayIcon;

namespace kv {

class QtDesktopServices : public DesktopServices {
public:
    QtDesktopServices();
    // Declared here and defined out of line, where Impl is complete, because std::unique_ptr
    // cannot destroy an incomplete type.
    ~QtDesktopServices() override;

    int MessageBox(const std::string& text, const std::string& caption, unsigned flags, QWidget* parent) override;
    std::string SelectFolder(const std::string& caption, const std::string& startDir, QWidget* parent) override;
    std::string OpenFileName(const std::string& caption, const std::string& startDir, const std::string& filter,
                             QWidget* parent) override;
    std::vector<std::string> OpenFileNames(const std::string& caption, const std::string& startDir,
                                           const std::string& filter, QWidget* parent) override;
    std::string SaveFileName(const std::string& caption, const std::string& startPath, const std::string& filter,
                             QWidget* parent) override;

    bool TrayAvailable() override;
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

    int ScreenCount() override;
    QRect ScreenGeometry(int index) override;
    QRect ScreenWorkArea(int index) override;
    int PrimaryScreen() override;

    bool PlaySound(const std::string& file) override;

private:
    QSystemTrayIcon* Tray();
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace kv
