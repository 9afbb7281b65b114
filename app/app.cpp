#include "app/app.h"

#include <array>
#include <cerrno>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "platform/desktop/window_placement.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace {

// The program's own icon when "icon.ico" is not beside it: a camera lens.
QIcon BuiltInIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x4e, 0x79));
        p.drawRoundedRect(QRectF(s * 0.04, s * 0.18, s * 0.92, s * 0.66), s * 0.12, s * 0.12);
        p.setBrush(QColor(0xe8, 0xee, 0xf4));
        p.drawEllipse(QPointF(s * 0.5, s * 0.51), s * 0.25, s * 0.25);
        p.setBrush(QColor(0x2f, 0x8f, 0xd8));
        p.drawEllipse(QPointF(s * 0.5, s * 0.51), s * 0.15, s * 0.15);
        p.setBrush(QColor(0xe0, 0x3c, 0x31));
        p.drawEllipse(QPointF(s * 0.83, s * 0.3), s * 0.06, s * 0.06);
        icon.addPixmap(pm);
    }
    return icon;
}

class QuitOnClose : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return QObject::eventFilter(watched, event);
    }
};

void ScheduleScreenshot(TfrmMain& form, const std::string& path, int delayMs) {
    QTimer::singleShot(delayMs, &form, [&form, path] {
        QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
        QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
        if (shot.isNull() || shot.size().isEmpty()) shot = form.grab();
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
        shot.save(QString::fromStdString(path), "PNG");
        form.close();
    });
}

// SIGTERM, SIGINT and SIGHUP reach the event loop through a socket pair (the only thing a signal
// handler may safely do is write to it); the loop then closes the main window in its normal stop
// order: devices stopped, their files copied back, databases closed.
class TerminationSignals {
public:
    TerminationSignals() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
        g_writeFd = fds_[0];
        struct sigaction sa {};
        sa.sa_handler = &TerminationSignals::OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &previous_[i]);
        notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, [this] { Arrived(); });
    }
    ~TerminationSignals() {
        if (fds_[0] < 0) return;
        for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
        g_writeFd = -1;
        delete notifier_;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    void SetTarget(TfrmMain* form) { form_ = form; }
    bool Received() const { return received_; }

private:
    static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
    static inline volatile sig_atomic_t g_writeFd = -1;

    static void OnSignal(int sig) {
        const int saved = errno;
        const char byte = static_cast<char>(sig);
        if (g_writeFd >= 0) (void)!::write(g_writeFd, &byte, 1);
        errno = saved;
    }

    void Arrived() {
        char buf[16];
        while (::read(fds_[1], buf, sizeof buf) > 0) {
        }
        if (received_) return;   // the close runs once
        received_ = true;
        // Open dialogs end first, so that no dialog's own loop outlives what the close frees.
        for (QWidget* w = QApplication::activeModalWidget(); w; w = QApplication::activeModalWidget()) {
            w->close();
            if (QApplication::activeModalWidget() == w) break;
        }
        QPointer<TfrmMain> form(form_);
        if (form && form->Created()) {
            QTimer::singleShot(0, form, [form] {
                if (form) form->close();
            });
        } else {
            // Still starting (the sign-in's dialog is open): every loop ends and the start with it.
            QCoreApplication::exit(0);
        }
    }

    int fds_[2] = {-1, -1};
    std::array<struct sigaction, 3> previous_{};
    QSocketNotifier* notifier_ = nullptr;
    TfrmMain* form_ = nullptr;
    bool received_ = false;
};

}  // namespace

TAppOptions ParseAppOptions(int argc, char** argv) {
    TAppOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--screenshot" && i + 1 < argc) {
            options.screenshotPath = argv[++i];
        } else if (a == "--screenshot-delay" && i + 1 < argc) {
            options.screenshotDelayMs = std::max(0, std::atoi(argv[++i]));
        } else {
            options.args.push_back(a);
        }
    }
    return options;
}

int RunApplication(QApplication& app, const TAppOptions& options) {
    InitProgramPaths(options.appDir, options.exeName);
    SetCommandLine(options.args);
    OpenOptionIni();
    LoadGlobalSettings(-1, options.storageCheckMs);
    if (GVerType == 1033 && !CheckSingleInstance()) {
        ReleaseGlobalSettings();
        return 0;
    }

    const std::string iconFile = kv::FindFileNoCase(GAppPath.get(), "icon.ico");
    QIcon icon;
    if (kv::FileExists(iconFile)) icon = QIcon(QString::fromStdString(iconFile));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = BuiltInIcon();
    app.setWindowIcon(icon);

    // Every window of the program opens inside the screen's work area, large enough for its caption
    // and controls.
    kv::InstallWindowPlacement(app);
    int rc = 0;
    {
        TerminationSignals termination;
        TfrmMain form(nullptr, options.cloudTimeouts, options.managers, options.lanSearch);
        termination.SetTarget(&form);
        if (form.FormCreate() && !termination.Received()) {
            // Closing the main window ends the program, also when it is hidden in the tray.
            QuitOnClose quitOnClose;
            form.installEventFilter(&quitOnClose);
            form.show();
            if (!options.screenshotPath.empty()) ScheduleScreenshot(form, options.screenshotPath, options.screenshotDelayMs);
            if (options.onMainWindowShown)
                QTimer::singleShot(0, &form, [&form, &options] { options.onMainWindowShown(form); });
            rc = app.exec();
        }
        termination.SetTarget(nullptr);
    }
    kv::RemoveWindowPlacement(app);
    // Threads that free themselves may still run: wait for them (bounded) before what they read goes.
    const bool joined = kv::ThreadRegistry::JoinAll(25000);
    // A device whose last holder let it go meanwhile goes now, while what it uses is still there.
    TRemote_Dev_Base::FreeReleasedDevices();
    // A thread past that bound (a delivery cut off late), or a device someone still holds (freed
    // whenever its holder lets it go, with the application object at the latest), may still read
    // the users database, the settings and the storage manager: they are then kept to the end of
    // the process instead of freed under it.
    if (!joined || TRemote_Dev_Base::Living() > 0) {
        kv::DebugLog("program end: %zu thread(s) still run, %d device(s) still held: the settings are kept",
                     kv::ThreadRegistry::Running(), TRemote_Dev_Base::Living());
        return rc;
    }
    // What a refused login left behind (the close handler frees it otherwise).
    delete GAuthData;
    GAuthData = nullptr;
    ReleaseGlobalSettings();
    return rc;
}
