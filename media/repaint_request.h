#pragma once
// A video view's request, from the thread that drew a frame, to repaint its window on the
// window's thread. At most one per view is in flight, and the requests are reused from a small
// pool: posting one allocates nothing once the pool holds as many as there are views.

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <atomic>

namespace kv {

class RepaintRequest {
public:
    // Any thread: a request to `target` unless one of this view's is still on its way.
    void Post(QObject* target);
    // In target's event(): true when `e` was this view's request, and then `box` is painted
    // (nothing if it is gone). The last request of a burst paints at once, with it every view
    // marked before it: one pass over the window, and no further event (nor its wake-up) per
    // frame. While other views' requests wait, the box is only marked, so that a full wall still
    // paints in one pass.
    bool Handle(QEvent* e, QWidget* box);

private:
    std::atomic<bool> pending_{false};
};

}  // namespace kv
