#include "media/full_screen_with_tool_bar.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

#include "core/lang.h"
#include "core/settings.h"
#include "media/ffscr_tool_bar.h"

QScreen* FullScreenTarget(QWidget* near) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    const int index = GScreenIndex.load();
    if (index >= 0 && index < screens.size()) return screens[index];
    if (near && near->screen()) return near->screen();
    return QGuiApplication::primaryScreen();
}

namespace {
void PrepareHost(QDialog* d) {
    d->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    d->setAutoFillBackground(true);
    QPalette pal = d->palette();
    pal.setColor(QPalette::Window, Qt::black);
    d->setPalette(pal);
}

void ShowHostOn(QDialog* d, QScreen* screen) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        d->setScreen(screen);
        d->setGeometry(screen->geometry());
    }
    d->setWindowModality(Qt::ApplicationModal);
    d->show();
}

bool IsCloseKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape || key == Qt::Key_F; }
}  // namespace

TfrmFullScreenWithToolBar::TfrmFullScreenWithToolBar(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmFullScreenWithToolBar"));
    PrepareHost(this);
    LocalizeForm(this, "frmFullScreenWithToolBar");
}

TfrmFullScreenWithToolBar::~TfrmFullScreenWithToolBar() = default;

void TfrmFullScreenWithToolBar::ShowOn(QScreen* screen) { ShowHostOn(this, screen); }

void TfrmFullScreenWithToolBar::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (onShow_) onShow_(this);
    if (!toolBar_) {
        // A child window of the host, so the host's modality does not block it.
        toolBar_ = new TfrmFFScrToolBar(this);
        toolBar_->SetOnExit([this] { CloseFromToolBar(); });
    }
    // The bar is placed once the host has its geometry and the panel has moved in: the owner
    // moves the panel after showing the host, and a window manager may place the host later.
    placePending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (placePending_) PlaceToolBar();
    });
}

void TfrmFullScreenWithToolBar::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    if (toolBar_ && (placePending_ || toolBar_->isVisible())) PlaceToolBar();
}

void TfrmFullScreenWithToolBar::moveEvent(QMoveEvent* e) {
    QDialog::moveEvent(e);
    if (toolBar_ && (placePending_ || toolBar_->isVisible())) PlaceToolBar();
}

QRect TfrmFullScreenWithToolBar::ToolBarPlace() const {
    if (!toolBar_) return QRect();
    // The host is a top-level window: its geometry is in screen coordinates. The panel's place
    // is taken inside the host, so a panel still on its way in counts as the whole host.
    const QRect host = geometry();
    QRect r(host.topLeft(), host.size());
    if (panel_ && isAncestorOf(panel_) && panel_->width() > 0 && panel_->height() > 0)
        r = QRect(host.topLeft() + panel_->mapTo(this, QPoint(0, 0)), panel_->size());
    const QPoint at(r.left() + r.width() - toolBar_->width() - 20, r.top() + r.height() - toolBar_->height() - 20);
    return QRect(at, toolBar_->size());
}

void TfrmFullScreenWithToolBar::PlaceToolBar() {
    if (!toolBar_ || !isVisible()) return;
    placePending_ = false;
    toolBar_->move(ToolBarPlace().topLeft());
    toolBar_->ShowAndRestart();
}

void TfrmFullScreenWithToolBar::HideToolBar() {
    if (toolBar_) toolBar_->hide();
}

bool TfrmFullScreenWithToolBar::IsOverToolBar(QPoint p) const {
    // A faded bar keeps its place: a click there brings it back.
    if (!toolBar_) return false;
    const QRect r = toolBar_->frameGeometry();
    // Strictly inside: a point on an edge is not over the bar.
    return p.x() > r.left() && p.x() < r.left() + r.width() && p.y() > r.top() && p.y() < r.top() + r.height();
}

void TfrmFullScreenWithToolBar::CloseFromToolBar() { close(); }

void TfrmFullScreenWithToolBar::keyPressEvent(QKeyEvent* e) {
    if (IsCloseKey(e->key())) {
        close();
        e->accept();
        return;
    }
    if (onShortCut_ && onShortCut_(e)) {
        e->accept();
        return;
    }
    e->ignore();
}

void TfrmFullScreenWithToolBar::mouseDoubleClickEvent(QMouseEvent*) { close(); }

void TfrmFullScreenWithToolBar::done(int r) {
    if (toolBar_) {
        toolBar_->hide();
        toolBar_->deleteLater();
        toolBar_ = nullptr;
    }
    QDialog::done(r);
}

TfrmFullScreen::TfrmFullScreen(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmFullScreen"));
    PrepareHost(this);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    LocalizeForm(this, "frmFullScreen");
}

void TfrmFullScreen::ShowOn(QScreen* screen) { ShowHostOn(this, screen); }

intptr_t TfrmFullScreen::WndProc(uint32_t Msg, intptr_t WParam, intptr_t LParam) {
    if ((Msg == 1049 || Msg == 1051 || Msg == 1052) && child_) return child_(Msg, WParam, LParam);
    return 0;
}

void TfrmFullScreen::keyPressEvent(QKeyEvent* e) {
    if (IsCloseKey(e->key())) {
        close();
        e->accept();
        return;
    }
    e->ignore();
}

void TfrmFullScreen::mouseDoubleClickEvent(QMouseEvent*) { close(); }
