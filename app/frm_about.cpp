/*
 * Builds the about dialog and the tray tip. The about dialog lays out a logo, a title, a version
 * and a web-address label, localizes and skins itself, then fills the texts from OEM strings and
 * loads the first logo file it finds. A mouse release over the address label, caught by the
 * dialog's own event filter, opens the address. The tray tip is a stays-on-top tool window that
 * frees itself when closed. Each time it shows, it moves to the bottom right of the primary
 * screen's work area and restarts a one-second tick count that closes it at 15. A click on a tip
 * with a link emits linkClicked, then closes the tip.
 */
#include "app/frm_about.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/skin_layout.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/paths.h"

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
    setObjectName("frmAbout");
    setWindowTitle("About");
    auto* main = new QHBoxLayout(this);
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    kv::SetDesignClass(Image1, "TImage");
    main->addWidget(Image1);
    auto* right = new QVBoxLayout;
    lblTitle = kv::MakeDesignLabel(this, "lblTitle");
    lblVersion = kv::MakeDesignLabel(this, "lblVersion");
    lblWebSite = kv::MakeDesignLabel(this, "lblWebSite");
    lblWebSite->setCursor(Qt::PointingHandCursor);
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    right->addWidget(lblTitle);
    right->addWidget(lblVersion);
    right->addWidget(lblWebSite);
    right->addStretch(1);
    right->addWidget(btnClose, 0, Qt::AlignRight);
    main->addLayout(right, 1);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    // A QLabel has no clicked signal, so clicks reach lblWebSiteClick through this dialog's
    // eventFilter.
    lblWebSite->installEventFilter(this);

    // The title, version and site are set after localizing and skinning, so these texts are the
    // ones that stay on the labels.
    LocalizeForm(this);
    ApplySkinLayout(this, GSkinFile.str());
    lblTitle->setText(QString::fromStdString(GetOemStr("title", "")));
    lblVersion->setText(QString::fromStdString(kv::FormatResString("IDS_VERSION", {TTools::GetAppVersion()})));
    site_ = GetOemStr("website", "");
    lblWebSite->setText(QString::fromStdString(site_));
    // An empty OEM site hides the label, and lblWebSiteClick then returns at once.
    lblWebSite->setVisible(!site_.empty());
    // logo3.bmp is tried before logo.bmp, and the first file that exists ends the search whether
    // or not it loads as a pixmap.
    for (const char* name : {"logo3.bmp", "logo.bmp"}) {
        const std::string file = kv::FindFileNoCase(GAppPath.get(), name);
        if (file.empty() || !kv::FileExists(file)) continue;
        QPixmap pm;
        if (pm.load(QString::fromStdString(file))) Image1->setPixmap(pm);
        break;
    }
}

void TfrmAbout::lblWebSiteClick() {
    if (site_.empty()) return;
    // Only a web address is opened; one without its scheme is taken as http.
    std::string url = site_;
    const QString lower = QString::fromStdString(url).toLower();
    if (lower.contains("://")) {
        if (!lower.startsWith("http://") && !lower.startsWith("https://")) return;
    } else {
        url = "http://" + url;
    }
    kv::Desktop().OpenUrl(url);
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
    // Only the release counts as the click. The event is still passed on, not consumed.
    if (watched == lblWebSite && event->type() == QEvent::MouseButtonRelease) lblWebSiteClick();
    return QDialog::eventFilter(watched, event);
}

// ---- tray tip ----

TfrmTrayTip::TfrmTrayTip(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setObjectName("frmTrayTip");
    // Every close (the timer, a link click, the user) deletes the tip, so its owner must not use
    // the pointer after that.
    setAttribute(Qt::WA_DeleteOnClose);
    // Showing without activation leaves the keyboard focus in the user's current window.
    setAttribute(Qt::WA_ShowWithoutActivating);
    resize(260, 120);
    auto* main = new QVBoxLayout(this);
    lblTip = kv::MakeDesignLabel(this, "lblTip");
    lblTip->setWordWrap(true);
    main->addWidget(lblTip);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // A 1000 ms tick, with TimerTick closing at the 15th, gives the 15-second lifetime.
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { TimerTick(); });
    lblTip->installEventFilter(this);
    LocalizeForm(this);
    ApplySkinLayout(this, GSkinFile.str());
    setWindowTitle(QApplication::applicationDisplayName());
}

void TfrmTrayTip::SetTip(const std::string& Text, const std::string& Link) {
    lblTip->setText(QString::fromStdString(Text));
    link_ = Link;
    lblTip->setCursor(Link.empty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void TfrmTrayTip::lblTipClick() {
    if (link_.empty()) return;
    // The signal goes out before close(), while the tip and its link still exist.
    emit linkClicked(QString::fromStdString(link_));
    close();
}

void TfrmTrayTip::TimerTick() {
    if (++ticks_ >= 15) close();
}

void TfrmTrayTip::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const QRect work = kv::Desktop().ScreenWorkArea(kv::Desktop().PrimaryScreen());
    const QSize frame = frameGeometry().size();
    // right() is left + width - 1, so with a work area whose right is 1919 and bottom 1039, and a
    // 262x150 frame, the tip moves to (1653, 883), leaving a 5-pixel gap to both edges. An empty
    // work area leaves the position as it is.
    if (!work.isEmpty()) move(work.right() - 5 - frame.width() + 1, work.bottom() - 5 - frame.height() + 1);
    // Resetting the count on each show gives a tip that shows again its full 15 seconds.
    ticks_ = 0;
    Timer1->start();
}

bool TfrmTrayTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lblTip && event->type() == QEvent::MouseButtonRelease) lblTipClick();
    return QWidget::eventFilter(watched, event);
}
