#pragma once
// Handing work from a worker thread to a QObject's thread.
//
// Qt's queue carries a queued call over with a lock of its own, which the race checker cannot see
// (Qt is not built for it): to it, whatever the poster wrote (the call's captures, a record it
// filled) is written and read by two threads with nothing in between. In the checker's builds the
// poster marks the call (or its event) handed over and the receiver marks it taken before it
// touches it (platform/race_marks.h), so the order the queue gives is one the checker sees too,
// for that call alone; other builds mark nothing.
//
// A QPointer may only be made, read and dropped on its object's thread: a worker that needs to
// know whether a form is still there reads a LifeFlag, made on the form's thread and cleared there
// as the form goes.

#include <QEvent>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

namespace kv {

// Runs call on target's thread from its event loop, after the poster's writes. Dropped, unrun, if
// target goes first. Callable from any thread.
void PostCall(QObject* target, std::function<void()> call);
// As PostCall, to the application object (the UI thread), which outlives every window.
void PostToUi(std::function<void()> call);
// Posts an event of one's own (no allocation of ours beyond the event) in the same order: the
// target's event() calls ReceivePosted(e) before it reads any event.
void PostEvent(QObject* target, QEvent* e);
void ReceivePosted(const QEvent* e);

// True until obj is destroyed. Made on obj's thread; read on any thread.
using LifeFlag = std::shared_ptr<const std::atomic<bool>>;
LifeFlag WatchLife(QObject* obj);

}  // namespace kv
