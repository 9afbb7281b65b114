#pragma once
// Where a window of the program opens: inside the work area of its screen (the desktop's panels
// left free), at least as large as its controls need and wide enough for its caption, however the
// form chose its size and place. One rule for every window: the application applies it to each
// top-level window as it is shown.

#include <QMargins>
#include <QRect>
#include <QString>

class QApplication;
class QWidget;

namespace kv {

// The work area (Desktop().ScreenWorkArea) of the screen that holds the centre of `near`, else of
// the primary screen; an empty rect when no screen is known.
QRect WorkAreaFor(const QRect& near);
// The room the window manager's frame takes around a window: the real frame once known, a
// nominal title bar and borders before the window was first mapped.
QMargins FrameMargins(const QWidget* window);
// True for windows that place themselves by design (full screen, maximised, popups, tool tips,
// frameless panels); PlaceOnScreen leaves them as they are.
bool PlacesItself(const QWidget* window);
// The caption the window manager shows: Qt hands it the window's title followed by a dash and the
// application's display name, unless the title ends with that name already.
QString ShownTitle(const QWidget* window);
// The width a window needs to show its whole caption: the shown caption in the window's font and
// room for the frame's icon and buttons.
int CaptionWidth(const QWidget* window);
// Sizes and moves one top-level window: not below what its layout needs nor below its caption's
// width, not beyond the work area (frame included), and moved inside it. A window the program never
// placed (a dialog as it opens) stands over the middle of its parent, else of the active window,
// else of the work area. Windows that place themselves by design (full screen, maximised, popups,
// tool tips, frameless panels) are left as they are.
void PlaceOnScreen(QWidget* window);
// Applies PlaceOnScreen to every top-level window of the application whenever it is shown; a
// window of a fixed size that it opened in the middle and that nobody moved since is moved back
// over the middle whenever its program changes its size (a message box fitting its text).
void InstallWindowPlacement(QApplication& app);
// Takes the rule off again (tests that run several programs in one process).
void RemoveWindowPlacement(QApplication& app);

}  // namespace kv
