#include "platform/desktop/window_placement.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "platform/desktop/desktop_services.h"
#include "platform/qt/post_call.h"

namespace kv {

namespace {

// Room a window manager's frame takes around a window whose frame is not known yet (before it is
// first mapped): a title bar and thin borders.
constexpr QMargins kNominalFrame(4, 30, 4, 4);
// Room for the frame's icon and its minimise, maximise and close buttons beside the caption.
constexpr int kCaptionButtons = 150;

}  // namespace

bool PlacesItself(const QWidget* w) {
    const Qt::WindowType type = w->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Desktop ||
        type == Qt::SubWindow || type == Qt::ForeignWindow || type == Qt::Drawer)
        return true;
    if (w->windowFlags().testFlag(Qt::FramelessWindowHint)) return true;
    return (w->windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) != 0;
}

QMargins FrameMargins(const QWidget* w) {
    if (w->windowFlags().testFlag(Qt::FramelessWindowHint)) return QMargins();
    const QRect frame = w->frameGeometry(), client = w->geometry();
    if (frame != client)
        return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                        frame.bottom() - client.bottom());
    return kNominalFrame;
}

namespace {

// Where PlaceOnScreen put a window it opened over the middle of its parent (its client top-left).
constexpr char kCentredAt[] = "kvCentredAt";

// The window a window without a place of its own opens over: its parent's, else the one the user
// works in.
const QWidget* OwnerOf(const QWidget* window) {
    const QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    if (!parent) {
        const QWidget* active = QApplication::activeWindow();
        if (active && active != window && active->isVisible()) parent = active;
    }
    return parent;
}

// A window of a fixed size that PlaceOnScreen opened in the middle and nobody moved since, whose
// program changed its size (a message box fits itself to its wrapped text as it shows, and again
// on each layout request): moved, not sized, back over the middle. A window the user can size
// stays where he has it.
void KeepInTheMiddle(QWidget* w) {
    const QVariant at = w->property(kCentredAt);
    if (!at.isValid()) return;
    if (at.toPoint() != w->geometry().topLeft()) {
        w->setProperty(kCentredAt, QVariant());
        return;
    }
    if (w->minimumSize() != w->maximumSize() || PlacesItself(w)) return;
    const QMargins frame = FrameMargins(w);
    const QWidget* parent = OwnerOf(w);
    const QRect area = WorkAreaFor(parent ? parent->frameGeometry() : w->geometry().marginsAdded(frame));
    if (area.isEmpty()) return;
    QRect outer(QPoint(), w->size().grownBy(frame));
    outer.moveCenter(parent ? parent->frameGeometry().center() : area.center());
    outer.moveLeft(std::clamp(outer.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    outer.moveTop(std::clamp(outer.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    const QRect target = outer.marginsRemoved(frame);
    w->setProperty(kCentredAt, target.topLeft());
    if (target.topLeft() != w->geometry().topLeft()) w->setGeometry(target);
}

class PlacementFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Sees every event of the program, those other threads post too, before their receiver.
        kv::ReceivePosted(event);
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* w = static_cast<QWidget*>(watched);
            if (w->isWindow()) {
                PlaceOnScreen(w);
                // A form that places itself while it shows (in its own show handler, which runs
                // after this) is kept inside the work area too.
                QPointer<QWidget> guard(w);
                QTimer::singleShot(0, w, [guard] {
                    if (guard && guard->isVisible()) PlaceOnScreen(guard);
                });
            }
        } else if (event->type() == QEvent::Resize && watched->isWidgetType()) {
            auto* w = static_cast<QWidget*>(watched);
            if (w->isWindow() && w->isVisible()) KeepInTheMiddle(w);
        }
        return QObject::eventFilter(watched, event);
    }
};

QPointer<PlacementFilter> g_filter;

}  // namespace

QRect WorkAreaFor(const QRect& near) {
    DesktopServices& d = Desktop();
    const QPoint centre = near.center();
    const int count = d.ScreenCount();
    for (int i = 0; i < count; ++i)
        if (d.ScreenGeometry(i).contains(centre)) return d.ScreenWorkArea(i);
    return d.ScreenWorkArea(std::max(0, d.PrimaryScreen()));
}

QString ShownTitle(const QWidget* window) {
    if (!window) return QString();
    QString title = window->windowTitle();
    title.replace(QStringLiteral("[*]"), window->isWindowModified() ? QStringLiteral("*") : QString());
    const QString app = QGuiApplication::applicationDisplayName();
    if (title.isEmpty()) return app;
    if (app.isEmpty() || title.endsWith(app)) return title;
    return title + QString::fromUtf8(" \u2014 ") + app;
}

int CaptionWidth(const QWidget* window) {
    if (!window) return 0;
    QFont font = window->font();
    font.setBold(true);   // window managers draw titles in a heavier face
    return QFontMetrics(font).horizontalAdvance(ShownTitle(window)) + kCaptionButtons;
}

void PlaceOnScreen(QWidget* window) {
    if (!window || !window->isWindow() || PlacesItself(window)) return;
    const QMargins frame = FrameMargins(window);
    // The screen the window is meant for: where it stands, or its parent's for one never placed.
    QRect client = window->geometry();
    // A dialog's own centring as it opens is no place of the program's: Qt leaves such a window to
    // the window manager, which puts it wherever its rules say (the screen's top-left corner).
    const bool placed = window->testAttribute(Qt::WA_Moved);
    const QWidget* parent = OwnerOf(window);
    const QRect area = WorkAreaFor(placed || !parent ? client.marginsAdded(frame) : parent->frameGeometry());
    if (area.isEmpty()) return;

    // Size: what the controls need and the caption's width, within the work area.
    QSize need = window->minimumSizeHint().expandedTo(window->minimumSize());
    need.setWidth(std::max(need.width(), CaptionWidth(window)));
    const QSize room = area.size().shrunkBy(frame);
    QSize size = client.size().expandedTo(need).boundedTo(room);
    if (size.width() > window->maximumWidth()) window->setMaximumWidth(size.width());
    if (size.height() > window->maximumHeight()) window->setMaximumHeight(size.height());

    // Place: a window never placed opens in the middle of its parent or of the work area; any
    // window lies wholly inside the work area, frame included.
    QRect outer(client.topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    if (!placed) outer.moveCenter(parent ? parent->frameGeometry().center() : area.center());
    outer.moveLeft(std::clamp(outer.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    outer.moveTop(std::clamp(outer.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    const QRect target = outer.marginsRemoved(frame);
    if (!placed) window->setProperty(kCentredAt, target.topLeft());
    if (target != client) window->setGeometry(target);
}

void InstallWindowPlacement(QApplication& app) {
    if (g_filter) return;
    g_filter = new PlacementFilter(&app);
    app.installEventFilter(g_filter);
}

void RemoveWindowPlacement(QApplication& app) {
    if (!g_filter) return;
    app.removeEventFilter(g_filter);
    delete g_filter.data();
}

}  // namespace kv
