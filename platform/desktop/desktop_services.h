#pragma once
// The desktop around the program: message boxes, pickers, tray icon, shell opener, autorun,
// screens, sounds. Forms reach it only through Desktop(), so tests swap in the fake and never
// block in a modal loop.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QRect>

class QWidget;
class QMenu;
class QIcon;

namespace kv {

// Message-box flags and results keep the Windows values callers compare with.
enum : unsigned {
    MB_OK = 0x00, MB_OKCANCEL = 0x01, MB_ABORTRETRYIGNORE = 0x02, MB_YESNOCANCEL = 0x03, MB_YESNO = 0x04,
    MB_RETRYCANCEL = 0x05,
    MB_ICONERROR = 0x10, MB_ICONHAND = 0x10, MB_ICONSTOP = 0x10, MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40, MB_ICONASTERISK = 0x40,
    MB_DEFBUTTON1 = 0x000, MB_DEFBUTTON2 = 0x100, MB_DEFBUTTON3 = 0x200,
    MB_TYPEMASK = 0x0F, MB_ICONMASK = 0xF0, MB_DEFMASK = 0xF00,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// Balloon icon kinds of the tray.
enum class TrayIconKind { None, Info, Warning, Error };

// Tray activation reasons.
enum class TrayActivation { Unknown, Context, DoubleClick, Trigger, MiddleClick, BalloonClick };

class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // Modal message box; answers IDOK, IDCANCEL, IDYES, IDNO...; the text is plain text ("\r\n"
    // or "\n" break lines). parent may be null.
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned flags,
                           QWidget* parent = nullptr) = 0;

    // Pickers answer "" (or an empty list) on cancel. filter is in the Windows form
    // "Desc|*.a;*.b|Desc2|*.c" (an empty filter = all files). Folders end in "/".
    virtual std::string SelectFolder(const std::string& caption, const std::string& startDir,
                                     QWidget* parent = nullptr) = 0;
    virtual std::string OpenFileName(const std::string& caption, const std::string& startDir,
                                     const std::string& filter, QWidget* parent = nullptr) = 0;
    virtual std::vector<std::string> OpenFileNames(const std::string& caption, const std::string& startDir,
                                                   const std::string& filter, QWidget* parent = nullptr) = 0;
    virtual std::string SaveFileName(const std::string& caption, const std::string& startPath,
                                     const std::string& filter, QWidget* parent = nullptr) = 0;

    // Tray icon of the program (one).
    virtual bool TrayAvailable() = 0;
    virtual void TraySetIcon(const QIcon& icon) = 0;
    virtual void TraySetVisible(bool visible) = 0;
    virtual bool TrayVisible() = 0;
    virtual void TraySetToolTip(const std::string& text) = 0;
    virtual void TrayShowBalloon(const std::string& title, const std::string& text, TrayIconKind kind,
                                 int timeoutMs) = 0;
    virtual void TraySetMenu(QMenu* menu) = 0;
    virtual void TraySetActivated(std::function<void(TrayActivation)> callback) = 0;

    // Opens a URL (http, https, mailto, file) or a local file with the desktop's program.
    virtual bool OpenUrl(const std::string& url) = 0;
    virtual bool OpenFile(const std::string& path) = 0;

    // Start with the session: an XDG autostart entry named after the program.
    virtual bool SetAutorun(bool enable, const std::string& name, const std::string& command) = 0;
    virtual bool IsAutorun(const std::string& name) = 0;

    virtual int ScreenCount() = 0;
    virtual QRect ScreenGeometry(int index) = 0;   // empty rect for a bad index
    virtual QRect ScreenWorkArea(int index) = 0;
    virtual int PrimaryScreen() = 0;

    // Plays a sound file (WAV) without waiting. False when it cannot be played.
    virtual bool PlaySound(const std::string& file) = 0;
};

// The current services (never null: a Qt implementation is made on first use when none was set).
DesktopServices& Desktop();
// Sets the current services (not owned; null returns to the built-in Qt implementation).
void SetDesktop(DesktopServices* services);

// "Desc|*.a;*.b|Desc2|*.c" -> "Desc (*.a *.b);;Desc2 (*.c)".
std::string ConvertWindowsFilter(const std::string& filter);
// Path of the XDG autostart entry for name ($XDG_CONFIG_HOME or ~/.config, "autostart/<name>.desktop").
std::string AutostartEntryPath(const std::string& name);

}  // namespace kv
