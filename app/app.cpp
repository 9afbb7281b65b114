#include "app/app.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/settings.h"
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
    LoadGlobalSettings();
    if (GVerType == 1033 && !CheckSingleInstance()) {
        ReleaseGlobalSettings();
        return 0;
    }

    const std::string iconFile = kv::FindFileNoCase(GAppPath.get(), "icon.ico");
    QIcon icon;
    if (kv::FileExists(iconFile)) icon = QIcon(QString::fromStdString(iconFile));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = BuiltInIcon();
    app.setWindowIcon(icon);

    int rc = 0;
    {
        TfrmMain form;
        if (form.FormCreate()) {
            // Closing the main window ends the program, also when it is hidden in the tray.
            QuitOnClose quitOnClose;
            form.installEventFilter(&quitOnClose);
            form.show();
            if (!options.screenshotPath.empty()) ScheduleScreenshot(form, options.screenshotPath, options.screenshotDelayMs);
            rc = app.exec();
        }
    }
    // Threads that free themselves may still run: wait for them (bounded) before what they read goes.
    kv::ThreadRegistry::JoinAll(25000);
    // What a refused login left behind (the close handler frees it otherwise).
    delete GAuthData;
    GAuthData = nullptr;
    ReleaseGlobalSettings();
    return rc;
}
