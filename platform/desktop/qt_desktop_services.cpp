/*
 * Implements DesktopServices on Qt widgets. Message boxes translate the Windows MB_ flags into
 * QMessageBox icons and buttons and map the clicked button back to an ID code. The file pickers
 * pass their filters through ConvertWindowsFilter. The tray icon is created lazily as a child of
 * the application, and its activations reach one stored callback. Autorun writes an XDG .desktop
 * entry, and screens and sounds go through QGuiApplication and QSoundEffect. Impl holds the shared
 * state: tray, callback and sound effect.
 */
#include "platform/desktop/qt_desktop_services.h"

#include <algorithm>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>

#ifdef KV_HAVE_QT_MULTIMEDIA
#include <QSoundEffect>
#endif

#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/desktop/window_placement.h"

namespace kv {
namespace {

// Conversions between std::string and QString go through UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// "\r\n" must be replaced before lone '\r', otherwise each Windows line break would become two.
QString PlainText(const std::string& s) {
    QString t = Q(s);
    t.replace("\r\n", "\n");
    t.replace('\r', '\n');
    return t;
}

}  // namespace

// QPointer reads null once Qt has deleted the object, for instance when the application deletes
// its children.
struct QtDesktopServices::Impl {
    QPointer<QSystemTrayIcon> tray;
    std::function<void(TrayActivation)> activated;
#ifdef KV_HAVE_QT_MULTIMEDIA
    QPointer<QSoundEffect> sound;
#endif
};

QtDesktopServices::QtDesktopServices() : d_(std::make_unique<Impl>()) {}

QtDesktopServices::~QtDesktopServices() {
    // Deletes the tray and the sound only while they still exist; after the application has gone
    // both pointers are null.
    if (d_->tray) delete d_->tray.data();
#ifdef KV_HAVE_QT_MULTIMEDIA
    if (d_->sound) delete d_->sound.data();
#endif
}

int QtDesktopServices::MessageBox(const std::string& text, const std::string& caption, unsigned flags,
                                  QWidget* parent) {
    QMessageBox box(parent);
    box.setTextFormat(Qt::PlainText);
    box.setText(PlainText(text));
    box.setWindowTitle(PlainText(caption));
    // The icon aliases share values, so MB_ICONHAND picks Critical; an unlisted icon value shows
    // no icon.
    switch (flags & MB_ICONMASK) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    struct B { QMessageBox::StandardButton qt; int id; };
    std::vector<B> buttons;
    // Any type value outside the listed ones, such as 0x06, falls back to a single OK button.
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
        buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons set;
    for (const B& b : buttons) set |= b.qt;
    box.setStandardButtons(set);
    // MB_DEFBUTTON2 (0x100) gives index 1, the second button; an index past the buttons, such as
    // DEFBUTTON2 with MB_OK, sets no default.
    size_t def = (flags & MB_DEFMASK) >> 8;
    if (def < buttons.size()) box.setDefaultButton(buttons[def].qt);
    // The window manager shows the caption with the program's name after it and cuts what does not
    // fit, while the box sizes itself to its text: a short message still opens wide enough for it.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const QMargins m = grid->contentsMargins();
        const int room = CaptionWidth(&box) - m.left() - m.right();
        // The spacer spans the bottom row across all columns, and its Minimum policy keeps the box
        // at least as wide as CaptionWidth minus the layout margins.
        grid->addItem(new QSpacerItem(std::max(0, room), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    // exec() returns the StandardButton value of the button that was clicked.
    int r = box.exec();
    for (const B& b : buttons)
        if (r == b.qt) return b.id;
    // Closed with the window's close button: Windows answers Cancel where there is one, else the only button.
    for (const B& b : buttons)
        if (b.id == IDCANCEL) return IDCANCEL;
    // Without a Cancel button a single button answers its own ID, Yes/No answers IDNO, and
    // Abort/Retry/Ignore answers IDCANCEL.
    return buttons.size() == 1 ? buttons[0].id : (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDCANCEL;
}

std::string QtDesktopServices::SelectFolder(const std::string& caption, const std::string& startDir,
                                            QWidget* parent) {
    QString dir = QFileDialog::getExistingDirectory(parent, PlainText(caption), Q(startDir));
    if (dir.isEmpty()) return {};
    // A cancelled dialog gives an empty string, which is answered as "" before the slash is added.
    return IncludeTrailingSlash(S(dir));
}

std::string QtDesktopServices::OpenFileName(const std::string& caption, const std::string& startDir,
                                            const std::string& filter, QWidget* parent) {
    return S(QFileDialog::getOpenFileName(parent, PlainText(caption), Q(startDir), Q(ConvertWindowsFilter(filter))));
}

std::vector<std::string> QtDesktopServices::OpenFileNames(const std::string& caption, const std::string& startDir,
                                                          const std::string& filter, QWidget* parent) {
    std::vector<std::string> out;
    for (const QString& f :
         QFileDialog::getOpenFileNames(parent, PlainText(caption), Q(startDir), Q(ConvertWindowsFilter(filter))))
        out.push_back(S(f));
    return out;
}

std::string QtDesktopServices::SaveFileName(const std::string& caption, const std::string& startPath,
                                            const std::string& filter, QWidget* parent) {
    QString selected;
    QString file = QFileDialog::getSaveFileName(parent, PlainText(caption), Q(startPath),
                                                Q(ConvertWindowsFilter(filter)), &selected);
    // A name typed without an extension takes the chosen filter's, as the Windows dialog does.
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([A-Za-z0-9]+)"));
    // selected holds the chosen filter's text, such as "Text (*.txt *.log)", and the first "*.ext"
    // in it supplies "txt".
    const QRegularExpressionMatch m = pattern.match(selected);
    // "report" becomes "report.txt", while "report.old" and a filter such as "All (*)" leave the
    // name unchanged.
    if (!file.isEmpty() && m.hasMatch() && !QFileInfo(file).fileName().contains('.'))
        file += '.' + m.captured(1);
    return S(file);
}

// Returns null when there is no application object, so each tray setter silently does nothing
// before QApplication exists.
QSystemTrayIcon* QtDesktopServices::Tray() {
    if (!d_->tray) {
        if (!QCoreApplication::instance()) return nullptr;
        // Owned by the application so it goes before the application does.
        d_->tray = new QSystemTrayIcon(QCoreApplication::instance());
        Impl* impl = d_.get();
        // The lambdas capture Impl rather than this and use the tray as context, so the
        // connections end when the tray is deleted.
        QObject::connect(d_->tray, &QSystemTrayIcon::activated, d_->tray, [impl](QSystemTrayIcon::ActivationReason r) {
            TrayActivation a = TrayActivation::Unknown;
            switch (r) {
            case QSystemTrayIcon::Context: a = TrayActivation::Context; break;
            case QSystemTrayIcon::DoubleClick: a = TrayActivation::DoubleClick; break;
            case QSystemTrayIcon::Trigger: a = TrayActivation::Trigger; break;
            case QSystemTrayIcon::MiddleClick: a = TrayActivation::MiddleClick; break;
            default: break;
            }
            // The callback is read when the signal fires, so TraySetActivated works both before
            // and after the tray exists.
            if (impl->activated) impl->activated(a);
        });
        QObject::connect(d_->tray, &QSystemTrayIcon::messageClicked, d_->tray, [impl] {
            if (impl->activated) impl->activated(TrayActivation::BalloonClick);
        });
    }
    return d_->tray;
}

// Checking availability does not create the tray.
bool QtDesktopServices::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtDesktopServices::TraySetIcon(const QIcon& icon) {
    if (auto* t = Tray()) t->setIcon(icon);
}

void QtDesktopServices::TraySetVisible(bool visible) {
    if (auto* t = Tray()) t->setVisible(visible);
}

// Reports false until some setter has created the tray.
bool QtDesktopServices::TrayVisible() { return d_->tray && d_->tray->isVisible(); }

void QtDesktopServices::TraySetToolTip(const std::string& text) {
    if (auto* t = Tray()) t->setToolTip(PlainText(text));
}

void QtDesktopServices::TrayShowBalloon(const std::string& title, const std::string& text, TrayIconKind kind,
                                        int timeoutMs) {
    auto* t = Tray();
    if (!t) return;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    switch (kind) {
    case TrayIconKind::Info: icon = QSystemTrayIcon::Information; break;
    case TrayIconKind::Warning: icon = QSystemTrayIcon::Warning; break;
    case TrayIconKind::Error: icon = QSystemTrayIcon::Critical; break;
    default: break;
    }
    t->showMessage(PlainText(title), PlainText(text), icon, timeoutMs);
}

void QtDesktopServices::TraySetMenu(QMenu* menu) {
    if (auto* t = Tray()) t->setContextMenu(menu);
}

void QtDesktopServices::TraySetActivated(std::function<void(TrayActivation)> callback) {
    d_->activated = std::move(callback);
}

bool QtDesktopServices::OpenUrl(const std::string& url) {
    QUrl u(Q(url), QUrl::TolerantMode);
    if (!u.isValid()) return false;
    QString scheme = u.scheme().toLower();
    if (scheme.isEmpty()) {
        // Input without a scheme is reinterpreted by Qt: a bare host name becomes an http URL and
        // an existing local path becomes a file URL.
        u = QUrl::fromUserInput(Q(url));
        scheme = u.scheme().toLower();
    }
    // Only what a browser, a mail program or a file viewer opens; no other handler is started.
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "ftp" && scheme != "file")
        return false;
    return QDesktopServices::openUrl(u);
}

bool QtDesktopServices::OpenFile(const std::string& path) {
    // Only an existing file or folder is handed to the desktop.
    if (!QFileInfo::exists(Q(path))) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
}

bool QtDesktopServices::SetAutorun(bool enable, const std::string& name, const std::string& command) {
    std::string path = AutostartEntryPath(name);
    if (path.empty()) return false;
    // Disabling succeeds when there is no entry, or when the entry was removed.
    if (!enable) return !FileExists(path) || RemoveFile(path);
    // A line break in either value would start a new key in the entry, so such input is refused.
    for (char c : command + name)
        if (c == '\r' || c == '\n') return false;
    if (!EnsureDir(ExtractFileDir(path))) return false;
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + command +
                       "\nTerminal=false\nHidden=false\nX-GNOME-Autostart-enabled=true\n";
    // The entry is written atomically with mode 0644, after its autostart folder has been created.
    return WriteFileAtomic(path, text, 0644);
}

bool QtDesktopServices::IsAutorun(const std::string& name) {
    std::string path = AutostartEntryPath(name);
    if (path.empty() || !FileExists(path)) return false;
    IniFile ini(path);
    // An entry counts as disabled when Hidden=true or X-GNOME-Autostart-enabled=false; a missing
    // key counts as enabled.
    if (ini.ReadString("Desktop Entry", "Hidden", "false") == "true") return false;
    return ini.ReadString("Desktop Entry", "X-GNOME-Autostart-enabled", "true") != "false";
}

int QtDesktopServices::ScreenCount() { return static_cast<int>(QGuiApplication::screens().size()); }

QRect QtDesktopServices::ScreenGeometry(int index) {
    auto screens = QGuiApplication::screens();
    // Indices follow the order of QGuiApplication::screens(); an out-of-range index gives an empty
    // QRect.
    if (index < 0 || index >= screens.size()) return {};
    return screens[index]->geometry();
}

QRect QtDesktopServices::ScreenWorkArea(int index) {
    auto screens = QGuiApplication::screens();
    if (index < 0 || index >= screens.size()) return {};
    return screens[index]->availableGeometry();
}

int QtDesktopServices::PrimaryScreen() {
    auto screens = QGuiApplication::screens();
    QScreen* p = QGuiApplication::primaryScreen();
    for (int i = 0; i < screens.size(); ++i)
        if (screens[i] == p) return i;
    // Falls back to 0 when the primary screen is not in the list, including when there are no
    // screens.
    return 0;
}

bool QtDesktopServices::PlaySound(const std::string& file) {
    if (!FileExists(file)) return false;
#ifdef KV_HAVE_QT_MULTIMEDIA
    if (!QCoreApplication::instance()) return false;
    // One effect object is reused, so a new call replaces the source of the previous sound.
    if (!d_->sound) d_->sound = new QSoundEffect(QCoreApplication::instance());
    d_->sound->setSource(QUrl::fromLocalFile(Q(file)));
    d_->sound->play();
    // true means playback was started, not that it succeeded; a build without multimedia always
    // answers false.
    return true;
#else
    return false;
#endif
}

}  // namespace kv
