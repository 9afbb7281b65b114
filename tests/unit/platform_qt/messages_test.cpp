/*
 * Tests message delivery between threads. Posts and sends from workers reach the handler on the
 * thread that owns the receiver, and sends made on that thread call straight in. A receiver that
 * is gone, a loop that has ended, a timeout or a throwing handler make a send return 0 instead of
 * hanging. The tests pump the Qt event loop through WaitPumping, so main creates the
 * QCoreApplication first, and handlers record what they saw in a shared Seen.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "platform/qt/messages.h"
#include "platform/thread.h"
#include "support/qt_wait.h"

namespace {

// Runs the event loop until f() holds (bounded; never a timing assertion).
using kvtest::WaitPumping;

// Counters and numbers are atomic because other threads may touch them; thread and text are plain
// and are read only after the call they record has returned.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> msg{0};
    std::atomic<intptr_t> w{0}, l{0};
    std::thread::id thread;
    std::string text;
};

// The handler keeps a reference to s, so s must outlive the receiver; data, when present, is taken
// to hold a std::string.
kv::MsgHandler Recorder(Seen& s, intptr_t result = 0) {
    return [&s, result](const kv::Message& m) -> intptr_t {
        s.msg = m.msg;
        s.w = m.wParam;
        s.l = m.lParam;
        s.thread = std::this_thread::get_id();
        if (m.data) s.text = *std::static_pointer_cast<std::string>(m.data);
        ++s.calls;
        return result;
    };
}

TEST(Messages, PostFromAWorkerArrivesOnTheOwnersThreadWithItsRecord) {
    Seen seen;
    kv::MsgReceiver r(Recorder(seen));
    std::thread worker([&] {
        // The text travels as a shared pointer, so it outlives the worker that made it.
        EXPECT_TRUE(kv::PostMessage(r.Handle(), 1044, 7, -8, std::make_shared<std::string>("cam-01")));
    });
    worker.join();
    EXPECT_EQ(seen.calls.load(), 0);  // queued, not run on the worker
    ASSERT_TRUE(WaitPumping([&] { return seen.calls.load() == 1; }));
    EXPECT_EQ(seen.msg.load(), 1044u);
    EXPECT_EQ(seen.w.load(), 7);
    EXPECT_EQ(seen.l.load(), -8);
    EXPECT_EQ(seen.text, "cam-01");
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST(Messages, SendFromAWorkerReturnsTheHandlersResult) {
    Seen seen;
    kv::MsgReceiver r(Recorder(seen, 42));
    std::atomic<intptr_t> result{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = kv::SendMessage(r.Handle(), 1315, 1, 2);
        done = true;
    });
    // The worker blocks in SendMessage until this thread pumps, so waiting without pumping would
    // hang; done is set only after the handler's result has come back.
    ASSERT_TRUE(WaitPumping([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST(Messages, SendOnTheOwnersThreadCallsDirectly) {
    Seen seen;
    kv::MsgReceiver r(Recorder(seen, 5));
    EXPECT_EQ(kv::SendMessage(r.Handle(), 2024), 5);
    EXPECT_EQ(seen.calls.load(), 1);  // no event loop needed
}

TEST(Messages, SameNumberMeansWhatEachReceiverSays) {
    // Both receivers use 1025, and each one's handler alone gives it meaning, so the same number
    // returns 1 from one and 2 from the other.
    kv::MsgReceiver a([](const kv::Message& m) -> intptr_t { return m.msg == 1025 ? 1 : 0; });
    kv::MsgReceiver b([](const kv::Message& m) -> intptr_t { return m.msg == 1025 ? 2 : 0; });
    EXPECT_EQ(a.Send(1025), 1);
    EXPECT_EQ(b.Send(1025), 2);
}

TEST(Messages, ReceiverGoneWhileAMessageIsQueued) {
    Seen seen;
    auto r = std::make_unique<kv::MsgReceiver>(Recorder(seen));
    kv::MsgHandle h = r->Handle();
    ASSERT_TRUE(kv::PostMessage(h, 1));
    // Destroying the receiver while the post is still queued must drop the post, so pumping
    // afterwards never calls the handler.
    r.reset();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(seen.calls.load(), 0);
    EXPECT_FALSE(kv::IsReceiver(h));
    EXPECT_FALSE(kv::PostMessage(h, 1));
    EXPECT_EQ(kv::SendMessage(h, 1), 0);
    kv::MsgReceiver next(Recorder(seen));
    EXPECT_NE(next.Handle(), h);  // handles are never reused
    // Handle 0 is never a receiver, so posting to it fails.
    EXPECT_FALSE(kv::PostMessage(0, 1));
}

TEST(Messages, BlockedSenderIsReleasedWhenTheReceiverUnregisters) {
    Seen seen;
    auto r = std::make_unique<kv::MsgReceiver>(Recorder(seen, 9));
    kv::MsgHandle h = r->Handle();
    std::atomic<bool> sending{false}, done{false};
    std::atomic<intptr_t> result{-1};
    std::thread worker([&] {
        // sending only shows the worker is about to call, so the send may start before or after
        // the reset, and in both cases it must return 0.
        sending = true;
        result = kv::SendMessage(h, 3000);
        done = true;
    });
    while (!sending) std::this_thread::yield();
    r.reset();  // the loop never ran: the send must not wait for it
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), 0);
    // Pumping afterwards shows the abandoned send was not run later.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(seen.calls.load(), 0);
}

TEST(Messages, WaitingForAWorkerServesItsSends) {
    Seen seen;
    kv::MsgReceiver r(Recorder(seen, 11));
    class Sender : public kv::Thread {
    public:
        explicit Sender(kv::MsgHandle h) : h_(h) {}
        std::atomic<intptr_t> result{-1};

    protected:
        // Sends to the receiver on the test's thread while that thread is blocked in WaitFor, so
        // WaitFor itself must serve the send.
        void Execute() override { result = kv::SendMessage(h_, 1321); }

    private:
        kv::MsgHandle h_;
    } t(r.Handle());
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.WaitFor(kv::kInfinite));  // would lock up if the wait did not serve the send
    EXPECT_EQ(t.result.load(), 11);
}

TEST(Messages, ReceiverOnAThreadWhoseLoopEnded) {
    QThread thread;
    std::atomic<kv::MsgHandle> h{0};
    Seen seen;
    // QThread::started is emitted on the new thread, and a connection without a context object
    // runs there, so the receiver belongs to that thread's loop.
    QObject::connect(&thread, &QThread::started, [&] { h = kv::RegisterReceiver(Recorder(seen, 3)); });
    thread.start();
    while (h.load() == 0) std::this_thread::yield();
    // The other thread's event loop serves the send and returns the handler's 3.
    EXPECT_EQ(kv::SendMessage(h.load(), 1), 3);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    thread.quit();
    thread.wait();
    EXPECT_EQ(kv::SendMessage(h.load(), 1), 0);  // nobody serves it any more: no hang
    EXPECT_FALSE(kv::PostMessage(h.load(), 1));
    EXPECT_EQ(seen.calls.load(), 1);
    // Registered by hand without a MsgReceiver, so it must also be unregistered by hand.
    kv::UnregisterReceiver(h.load());
}

TEST(Messages, MainLoopEndedDropsSendsUntilItRunsAgain) {
    Seen seen;
    kv::MsgReceiver r(Recorder(seen, 6));
    // Quitting from a zero-delay timer lets exec return at once and leaves the main loop ended.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    std::atomic<intptr_t> result{-1};
    // With the loop ended, a send from a worker gives 0 without waiting, and the handler does not
    // run.
    std::thread worker([&] { result = kv::SendMessage(r.Handle(), 1); });
    worker.join();  // returns although nobody pumps
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(seen.calls.load(), 0);
    // A post is still accepted and is handled once the loop is pumped again; after that, sends are
    // served as before and return 6.
    ASSERT_TRUE(r.Post(2));
    ASSERT_TRUE(WaitPumping([&] { return seen.calls.load() == 1; }));
    std::atomic<bool> done{false};
    std::thread again([&] {
        result = kv::SendMessage(r.Handle(), 3);
        done = true;
    });
    ASSERT_TRUE(WaitPumping([&] { return done.load(); }));
    again.join();
    EXPECT_EQ(result.load(), 6);
}

TEST(Messages, SendWithTimeoutGivesUpAndNeverRunsLater) {
    Seen seen;
    kv::MsgReceiver r(Recorder(seen, 4));
    bool ok = true;
    std::atomic<intptr_t> result{-1};
    // The worker waits up to 10 ms while this thread does not pump, so the timeout must expire,
    // and ok reports that it did.
    std::thread worker([&] { result = kv::SendMessageTimeout(r.Handle(), 1, 0, 0, nullptr, 10, &ok); });
    worker.join();  // the loop is not pumped meanwhile
    EXPECT_FALSE(ok);
    EXPECT_EQ(result.load(), 0);
    // Pumping after the timeout must not run the abandoned send.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(seen.calls.load(), 0);
}

TEST(Messages, HandlerExceptionGivesZero) {
    kv::MsgReceiver r([](const kv::Message&) -> intptr_t { throw std::runtime_error("bad"); });
    // The exception is caught and the send yields 0.
    EXPECT_EQ(r.Send(1), 0);
}

TEST(Messages, CEntryPointsReachTheMainWindow) {
    Seen seen;
    EXPECT_EQ(kv_PostMessageToMain(1, 0, 0), 0);  // no main window yet
    {
        kv::MsgReceiver main(Recorder(seen, 77));
        // The C entry points reach whichever receiver has been set as the main window.
        kv::SetMainWindowHandle(main.Handle());
        std::atomic<intptr_t> sent{-1};
        std::atomic<bool> done{false};
        std::thread plugin([&] {
            // The post returns 1 once queued, and the send returns the handler's result, 77.
            EXPECT_EQ(kv_PostMessageToMain(5026, 1, 2), 1);
            sent = kv_SendMessageToMain(5027, 3, 4);
            done = true;
        });
        ASSERT_TRUE(WaitPumping([&] { return done.load(); }));
        plugin.join();
        EXPECT_EQ(sent.load(), 77);
        // One call comes from the post and one from the send.
        EXPECT_EQ(seen.calls.load(), 2);
    }
    EXPECT_EQ(kv::MainWindowHandle(), 0u);  // cleared when the main window went
    EXPECT_EQ(kv_SendMessageToMain(1, 0, 0), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Created before any test runs, since the tests pump events and use QThread.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
