// Full-screen hosts: a black borderless window over one monitor. The owner of the video panel
// moves its panel in, shows the host and moves the panel back when the host closes (finished).
#pragma once

#include <QDialog>

#include <functional>

class TfrmFFScrToolBar;

// The monitor full screen goes to: [Global] "Screen" when that monitor exists, else the one
// holding the widget, else the primary one.
class QScreen;
QScreen* FullScreenTarget(QWidget* near);

class TfrmFullScreenWithToolBar : public QDialog {
    Q_OBJECT
public:
    explicit TfrmFullScreenWithToolBar(QWidget* parent = nullptr);
    ~TfrmFullScreenWithToolBar() override;

    // Sized to the screen; shown with the application modal without a nested event loop.
    void ShowOn(QScreen* screen);
    void SetVideoPanel(QWidget* Panel) { panel_ = Panel; }
    void SetOnShow(std::function<void(TfrmFullScreenWithToolBar*)> Hook) { onShow_ = std::move(Hook); }
    // The main window's key handler; answers true when it handled the key.
    void SetOnShortCut(std::function<bool(QKeyEvent*)> Hook) { onShortCut_ = std::move(Hook); }
    void PlaceToolBar();
    void HideToolBar();
    bool IsOverToolBar(QPoint ScreenPoint) const;
    // Where the bar goes: 20 pixels inside the lower right corner of the video panel.
    QRect ToolBarPlace() const;
    void CloseFromToolBar();
    TfrmFFScrToolBar* ToolBar() const { return toolBar_; }

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void done(int r) override;

private:
    TfrmFFScrToolBar* toolBar_ = nullptr;
    QWidget* panel_ = nullptr;
    bool placePending_ = false;
    std::function<void(TfrmFullScreenWithToolBar*)> onShow_;
    std::function<bool(QKeyEvent*)> onShortCut_;
};

// The plain host of the picture viewer and the recording viewer.
class TfrmFullScreen : public QDialog {
    Q_OBJECT
public:
    explicit TfrmFullScreen(QWidget* parent = nullptr);
    void ShowOn(QScreen* screen);
    // Messages 1049, 1051 and 1052 go on unchanged to the first child widget's handler.
    void SetChildHandler(std::function<intptr_t(uint32_t, intptr_t, intptr_t)> H) { child_ = std::move(H); }
    intptr_t WndProc(uint32_t Msg, intptr_t WParam, intptr_t LParam);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    std::function<intptr_t(uint32_t, intptr_t, intptr_t)> child_;
};
