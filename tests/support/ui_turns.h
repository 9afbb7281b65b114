#pragma once
// Whether the UI thread keeps serving its event loop while a slow step (a peer's answer, a
// worker's end) is held, shown without a clock: a timer on the UI thread counts the turns of the
// loop that find the step still held, and may let the step go itself after some of them. A window
// that waits for the step on the UI thread turns no loop while it waits, so the step is never let
// go from there; a fail-safe lets it go at last, so that such a window fails the test rather than
// hanging it.
//
//     kvtest::UiTurnsWhileHeld turns([&] { return peer.Holding() > 0; }, [&] { peer.Release(); });
//     form.Close();                                 // must not wait for the held step
//     EXPECT_TRUE(turns.KeepsTurning()) << turns.Report();
//     turns.Release();
//
// Header only, like ui_stall.h. Create, use and destroy it on the UI thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace kvtest {

class UiTurnsWhileHeld {
public:
    // held: whether the step is held now (asked on the UI thread); release: lets it go (called on
    // the UI thread, or on the fail-safe's thread). releaseAfter > 0: the UI thread lets the step
    // go itself once it turned that often with the step held.
    UiTurnsWhileHeld(std::function<bool()> held, std::function<void()> release, int releaseAfter = 0,
                     int failSafeMs = 60000)
        : held_(std::move(held)), release_(std::move(release)), releaseAfter_(releaseAfter) {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
        failSafe_ = std::thread([this, failSafeMs] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(failSafeMs), [this] { return released_ || ending_; }))
                return;
            released_ = true;
            byFailSafe_ = true;
            lock.unlock();
            if (release_) release_();
        });
    }
    // Stops counting; a step still held stays held.
    ~UiTurnsWhileHeld() {
        timer_.stop();
        {
            std::lock_guard<std::mutex> lock(mu_);
            ending_ = true;
        }
        cv_.notify_all();
        failSafe_.join();
    }
    UiTurnsWhileHeld(const UiTurnsWhileHeld&) = delete;
    UiTurnsWhileHeld& operator=(const UiTurnsWhileHeld&) = delete;

    bool Held() const {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (released_) return false;
        }
        return held_();
    }
    // Turns of the loop so far that found the step held.
    int Turns() const { return turns_; }
    // Serves the event loop until it turned `n` more times with the step held; false when the
    // step stopped being held first (it ended, or was let go).
    bool KeepsTurning(int n = 5) {
        const int target = turns_ + n;
        while (turns_ < target) {
            if (!Held()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }
    // Lets the step go now (once).
    void Release() { LetGo(); }
    // Let go by this thread (by Release() or after `releaseAfter` turns), not by the fail-safe.
    bool ReleasedByUi() const {
        std::lock_guard<std::mutex> lock(mu_);
        return released_ && !byFailSafe_;
    }
    std::string Report() const {
        std::lock_guard<std::mutex> lock(mu_);
        return std::to_string(turns_) + " turns of the UI thread with the step held" +
               (byFailSafe_ ? "; the fail-safe let the step go" : released_ ? "; let go by the UI thread" : "");
    }

private:
    void Tick() {
        if (!Held()) return;
        ++turns_;
        if (releaseAfter_ > 0 && turns_ >= releaseAfter_) LetGo();
    }
    void LetGo() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (released_) return;
            released_ = true;
        }
        cv_.notify_all();
        if (release_) release_();
    }

    std::function<bool()> held_;
    std::function<void()> release_;
    int releaseAfter_;
    int turns_ = 0;
    QTimer timer_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    bool byFailSafe_ = false;
    bool ending_ = false;
    std::thread failSafe_;
};

}  // namespace kvtest
