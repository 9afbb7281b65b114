#pragma once
// A cell that keeps the device's thread inside its next picture until let go, and the check of
// what the UI thread can do with the device meanwhile: a cell may draw for as long as a busy
// machine makes it, and nothing the UI thread does with the device waits behind that.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/remote_dev_base.h"
#include "support/test_view.h"
#include "support/wait.h"

namespace kvtest {

class HeldView : public TestView {
public:
    // Let go first: the held call then ends before the view's members go.
    ~HeldView() override {
        Release();
        DetachFromDevices();
    }
    void ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format, kv::TDateTime Time) override {
        TestView::ShowFrame(Data, Len, Format, Time);
        std::unique_lock<std::mutex> g(holdLock_);
        if (!hold_) return;
        ++inside_;
        changed_.notify_all();
        // Bounded: a test that ends before it lets go does not keep the device's thread for good.
        changed_.wait_for(g, std::chrono::seconds(120), [&] { return !hold_; });
        --inside_;
        changed_.notify_all();
    }
    // The device's next picture call stays inside the view until Release.
    void Hold() {
        std::lock_guard<std::mutex> g(holdLock_);
        hold_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> g(holdLock_);
        hold_ = false;
        changed_.notify_all();
    }
    // True once a device thread is held inside (waited for up to BoundMs).
    bool WaitHeld(int BoundMs) {
        std::unique_lock<std::mutex> g(holdLock_);
        return changed_.wait_for(g, std::chrono::milliseconds(BoundMs), [&] { return inside_ > 0; });
    }
    bool Inside() {
        std::lock_guard<std::mutex> g(holdLock_);
        return inside_ > 0;
    }

private:
    std::mutex holdLock_;
    std::condition_variable changed_;
    bool hold_ = false;
    int inside_ = 0;
};

// Dev streams into Held (attached, receiving pictures); Other is a second cell, not attached.
// While the device's thread is held inside Held's picture, each thing the UI thread does with the
// device to show, hide or read its picture comes back. Then Held is detached while the device's
// thread is inside it again: DetachView returns once that call has ended, and no call follows.
inline void ExpectUiNeverWaitsBehindAPicture(TRemote_Dev_Base& Dev, HeldView& Held, TestView& Other) {
    Held.Hold();
    ASSERT_TRUE(Held.WaitHeld(30000)) << "no picture reached the cell";
    struct Call {
        const char* name;
        std::function<void()> run;
    } calls[] = {
        {"GetFrameBuffer", [&] { Dev.GetFrameBuffer(false); }},
        {"GetLastPlanes", [&] { Dev.GetLastPlanes(); }},
        {"GetSnapshot", [&] { Dev.GetSnapshot(false); }},
        {"AttachView", [&] { Dev.AttachView(&Other); }},
        {"DetachView", [&] { Dev.DetachView(&Other); }},
        {"HasVisibleView", [&] { Dev.HasVisibleView(); }},
    };
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    std::vector<std::thread> threads;
    for (const auto& c : calls) {
        done.push_back(std::make_shared<std::atomic<bool>>(false));
        threads.emplace_back([d = done.back(), run = c.run] {
            run();
            *d = true;
        });
    }
    WaitUntil([&] {
        for (const auto& d : done)
            if (!*d) return false;
        return true;
    }, 20000);
    for (size_t i = 0; i < done.size(); ++i) EXPECT_TRUE(*done[i]) << calls[i].name << " waited behind the cell's picture";
    Held.Release();
    for (auto& t : threads) t.join();
    Dev.DetachView(&Other);

    Held.Hold();
    ASSERT_TRUE(Held.WaitHeld(30000)) << "no picture reached the cell again";
    std::atomic<bool> insideAtReturn{true}, returned{false};
    std::thread detacher([&] {
        Dev.DetachView(&Held);
        insideAtReturn = Held.Inside();
        Held.detached = true;
        returned = true;
    });
    // While the device's thread is held in the cell, DetachView waits for it.
    EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 300)) << "DetachView did not wait for the call in the cell";
    Held.Release();
    detacher.join();
    EXPECT_FALSE(insideAtReturn.load()) << "DetachView came back while the device's thread was in the cell";
    // The device goes on streaming into a cell of its own; none of its pictures reaches Held.
    Dev.AttachView(&Other);
    const int seen = Other.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return Other.frames.load() >= seen + 3; }, 30000));
    Dev.DetachView(&Other);
    EXPECT_EQ(Held.violations.load(), 0);
}

}  // namespace kvtest
