/*
 * Builds two frameless tool bars that float over full-screen video and fade away. TFloatingToolBar
 * holds the timers and opacity; each derived bar adds its buttons and forwards them through
 * std::function callbacks. ShowAndRestart shows the bar at full opacity and arms Timer1; when that
 * fires, Timer1Timer starts Timer2, whose ticks lower alpha_ one step at a time until the bar
 * hides at 0. Presses on the bar's picture or buttons and every button click call ShowAndRestart,
 * so only an untouched bar fades, and ApplyRegion runs after the fixed size is set because it
 * shapes the window from an image of that size.
 */
#include "media/ffscr_tool_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/skin_layout.h"
#include "core/lang.h"

namespace {
// The opacity a shown bar starts from, out of 255, about 71 percent; fading from it takes 180
// ticks, about 2.2 s at 12 ms each.
constexpr int kAlpha = 180;
// Windows ran the 1 ms fading timer at its 10-16 ms resolution; the fade keeps that pace.
constexpr int kFadeTickMs = 12;

// Four corner marks turned inwards, white for the bar's dark plate: the picture comes back in from
// the screen's edges.
QIcon LeaveFullScreenIcon() {
    // Drawn on a transparent 64x64 pixmap; QIcon scales it to the 40x40 the exit button asks for.
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    const int a = 8, b = 24, c = 40, d = 56;
    p.drawPolyline(QPolygon({QPoint(a, b), QPoint(b, b), QPoint(b, a)}));
    p.drawPolyline(QPolygon({QPoint(c, a), QPoint(c, b), QPoint(d, b)}));
    p.drawPolyline(QPolygon({QPoint(a, c), QPoint(b, c), QPoint(b, d)}));
    p.drawPolyline(QPolygon({QPoint(d, c), QPoint(c, c), QPoint(c, d)}));
    return QIcon(pm);
}
}  // namespace

TFloatingToolBar::TFloatingToolBar(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Showing the bar does not take focus away from the window below it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->installEventFilter(this);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(5000);
    // Single-shot, so it fires once per ShowAndRestart unless restarted.
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(kFadeTickMs);
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    setWindowOpacity(kAlpha / 255.0);
}

void TFloatingToolBar::ShowAndRestart() {
    Timer2->stop();
    Timer1->start();
    alpha_ = kAlpha;
    setWindowOpacity(alpha_ / 255.0);
    show();
    raise();
}

void TFloatingToolBar::SetFadeTimes(int IdleMs, int TickMs) {
    // Negative times are treated as 0.
    Timer1->setInterval(std::max(0, IdleMs));
    Timer2->setInterval(std::max(0, TickMs));
}

void TFloatingToolBar::Timer1Timer() {
    Timer1->stop();
    Timer2->start();
}

void TFloatingToolBar::Timer2Timer() {
    // alpha_ never goes below 0; once there, Timer2 stops and the bar hides, and only
    // ShowAndRestart brings it back.
    if (alpha_ > 0) --alpha_;
    setWindowOpacity(alpha_ / 255.0);
    if (alpha_ <= 0) {
        Timer2->stop();
        hide();
    }
}

bool TFloatingToolBar::eventFilter(QObject* watched, QEvent* e) {
    // Both press and release count as use; the event still goes on to QWidget's filter.
    if (watched == Image1 && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease))
        ShowAndRestart();
    return QWidget::eventFilter(watched, e);
}

void TFloatingToolBar::ApplyRegion() {
    // The bar's own picture: a dark rounded plate; white pixels are outside the window.
    QImage img(size(), QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        QPainter p(&img);
        // Antialiasing off, so each edge pixel is either the plate colour or white and the mask
        // follows the plate exactly.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setBrush(QColor(40, 40, 40));
        p.setPen(Qt::NoPen);
        // Shrunk by one pixel so the rounded rectangle's right and bottom edges fall inside the
        // image.
        p.drawRoundedRect(img.rect().adjusted(0, 0, -1, -1), 10, 10);
    }
    Image1->setGeometry(rect());
    Image1->setPixmap(QPixmap::fromImage(img));
    // The picture stays behind the buttons created on the bar.
    Image1->lower();
    setMask(BitmapToRegion(img));
}

TfrmFFScrToolBar::TfrmFFScrToolBar(QWidget* parent) : TFloatingToolBar(parent) {
    setObjectName(QStringLiteral("frmFFScrToolBar"));
    // Set before the button and ApplyRegion, which both take their sizes from width() and
    // height().
    setFixedSize(131, 98);
    btnExit = new QToolButton(this);
    btnExit->setObjectName(QStringLiteral("btnExit"));
    btnExit->setProperty("Tag", 1);
    btnExit->setText(QStringLiteral("Leave full screen"));
    btnExit->setIcon(LeaveFullScreenIcon());
    btnExit->setIconSize(QSize(40, 40));
    btnExit->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    btnExit->setAutoRaise(true);
    // Light on the bar's dark plate, whatever the skin gives other buttons.
    btnExit->setStyleSheet(QStringLiteral("QToolButton { color: #ffffff; border: none; background: transparent; }"
                                          "QToolButton:hover { background: rgba(255, 255, 255, 40); border-radius: 6px; }"));
    // The button fills the bar less a 6 pixel margin, 119 x 86.
    btnExit->setGeometry(6, 6, width() - 12, height() - 12);
    connect(btnExit, &QToolButton::clicked, this, [this] {
        if (onExit_) onExit_();
    });
    ApplyRegion();
    LocalizeForm(this, "frmFFScrToolBar");
}

TfrmFullScrToolBar::TfrmFullScrToolBar(QWidget* parent) : TFloatingToolBar(parent) {
    setObjectName(QStringLiteral("frmFullScrToolBar"));
    setFixedSize(228, 60);
    // The tags are what callers read through Tag to tell the buttons apart.
    jbRestore = AddButton("jbRestore", 998, style()->standardIcon(QStyle::SP_TitleBarNormalButton), QString());
    jbZoomout = AddButton("jbZoomout", 27, QIcon(), QStringLiteral("-"));
    jbZoomIn = AddButton("jbZoomIn", 26, QIcon(), QStringLiteral("+"));
    jbUp = AddButton("jbUp", 0, style()->standardIcon(QStyle::SP_ArrowUp), QString());
    jbDown = AddButton("jbDown", 3, style()->standardIcon(QStyle::SP_ArrowDown), QString());
    jbLeft = AddButton("jbLeft", 1, style()->standardIcon(QStyle::SP_ArrowLeft), QString());
    jbRight = AddButton("jbRight", 2, style()->standardIcon(QStyle::SP_ArrowRight), QString());
    int x = 10;
    for (QToolButton* b : {jbRestore, jbZoomout, jbZoomIn, jbUp, jbDown, jbLeft, jbRight}) {
        // Buttons 28 wide on a 30 pixel pitch from x 10: the seventh ends at 218 on the 228-pixel
        // bar.
        b->setGeometry(x, 15, 28, 30);
        x += 30;
    }
    ApplyRegion();
    LocalizeForm(this, "frmFullScrToolBar");
}

// -1 for a null button.
int TfrmFullScrToolBar::Tag(const QToolButton* b) { return b ? b->property("Tag").toInt() : -1; }

QToolButton* TfrmFullScrToolBar::AddButton(const char* name, int tag, const QIcon& icon, const QString& text) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setProperty("Tag", tag);
    b->setIcon(icon);
    b->setText(text);
    b->setAutoRaise(true);
    b->installEventFilter(this);   // mouse down and up, with their button and point
    connect(b, &QToolButton::clicked, this, [this, b] {
        if (onClick_) onClick_(b);
        // The fade restarts after the callback has run.
        ShowAndRestart();
    });
    return b;
}

bool TfrmFullScrToolBar::eventFilter(QObject* watched, QEvent* e) {
    auto* b = qobject_cast<QToolButton*>(watched);
    // Only this bar's own buttons: a press is reported and restarts the fade, a release is only
    // reported.
    if (b && b->parent() == this && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease)) {
        auto* me = static_cast<QMouseEvent*>(e);
        const QPoint at = me->position().toPoint();
        if (e->type() == QEvent::MouseButtonPress) {
            if (onDown_) onDown_(b, me->button(), me->modifiers(), at.x(), at.y());
            ShowAndRestart();
        } else if (onUp_) {
            onUp_(b, me->button(), me->modifiers(), at.x(), at.y());
        }
    }
    // Then passed on to the base filter, which acts only on Image1.
    return TFloatingToolBar::eventFilter(watched, e);
}

void TfrmFullScrToolBar::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // The viewer tells an Esc (997) from a click on the restore button (998).
        jbRestore->setProperty("Tag", 997);
        if (onClick_) onClick_(jbRestore);
        // Restored right after the call so later clicks report 998; the callback must read the tag
        // during the call.
        jbRestore->setProperty("Tag", 998);
        e->accept();
        return;
    }
    TFloatingToolBar::keyPressEvent(e);
}
