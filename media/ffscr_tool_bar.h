// The floating tool bars over full-screen video: they fade out when not used.
#pragma once

#include <QIcon>
#include <QWidget>

#include <functional>

class QLabel;
class QTimer;
class QToolButton;

// Fading shared by both tool bars: 5 s after the last use each tick lowers the alpha by one; at 0
// the bar hides. Clicking the bar's picture shows it again.
class TFloatingToolBar : public QWidget {
    Q_OBJECT
public:
    explicit TFloatingToolBar(QWidget* parent);
    void ShowAndRestart();        // Timer2 off, Timer1 restarted, alpha 180, shown
    int Alpha() const { return alpha_; }
    // How long the bar stays untouched before it fades, and the time of one fading step (5 s and
    // about 12 ms by default); a running timer takes the new time at once.
    void SetFadeTimes(int IdleMs, int TickMs);
    void Timer1Timer();           // the 5 s timer fired: start fading
    void Timer2Timer();           // one fading step
    QLabel* Image1 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void ApplyRegion();           // the window's shape: the non-white pixels of the picture
    int alpha_ = 180;
};

// The exit bar of TfrmFullScreenWithToolBar.
class TfrmFFScrToolBar : public TFloatingToolBar {
    Q_OBJECT
public:
    explicit TfrmFFScrToolBar(QWidget* parent);
    void SetOnExit(std::function<void()> E) { onExit_ = std::move(E); }
    QToolButton* btnExit = nullptr;

private:
    std::function<void()> onExit_;
};

// The restore, zoom and move bar of the playback viewer.
class TfrmFullScrToolBar : public TFloatingToolBar {
    Q_OBJECT
public:
    explicit TfrmFullScrToolBar(QWidget* parent);
    using TButtonEvent = std::function<void(QToolButton* Sender)>;
    // Mouse down and up on a button: the button, the mouse button, the modifier keys and the
    // point in the button.
    using TButtonMouseEvent =
        std::function<void(QToolButton* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)>;
    void SetOnClick(TButtonEvent E) { onClick_ = std::move(E); }
    void SetOnMouseDown(TButtonMouseEvent E) { onDown_ = std::move(E); }
    void SetOnMouseUp(TButtonMouseEvent E) { onUp_ = std::move(E); }
    static int Tag(const QToolButton* b);
    QToolButton* jbRestore = nullptr;   // Tag 998 (997 while an Esc is being reported)
    QToolButton* jbZoomout = nullptr;   // 27
    QToolButton* jbZoomIn = nullptr;    // 26
    QToolButton* jbUp = nullptr;        // 0
    QToolButton* jbDown = nullptr;      // 3
    QToolButton* jbLeft = nullptr;      // 1
    QToolButton* jbRight = nullptr;     // 2

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QToolButton* AddButton(const char* name, int tag, const QIcon& icon, const QString& text);
    TButtonEvent onClick_;
    TButtonMouseEvent onDown_, onUp_;
};
