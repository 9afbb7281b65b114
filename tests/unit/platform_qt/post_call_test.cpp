// Handing work from worker threads to a QObject's thread: what the worker wrote arrives whole on
// the target's thread, a call whose target went is dropped, and a worker can tell a form is gone.
// Under the tsan build these also show that the hand-over is ordered for the race checker.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/qt/post_call.h"
#include "support/qt_wait.h"

namespace {

using kvtest::WaitPumping;

// A record a worker fills with plain writes before it hands it over.
struct Record {
    std::string name;
    std::vector<int> values;
};

TEST(PostCall, WhatTheWorkerWroteArrivesOnTheTargetsThread) {
    QObject target;
    std::thread::id ranOn;
    Record got;
    std::atomic<int> calls{0};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            Record r;
            r.name = "cam-" + std::to_string(i);
            r.values.assign(static_cast<size_t>(i + 1), i);
            kv::PostCall(&target, [&, r] {
                ranOn = std::this_thread::get_id();
                got = r;
                ++calls;
            });
        }
    });
    worker.join();
    EXPECT_EQ(calls.load(), 0);   // queued, not run on the worker
    ASSERT_TRUE(WaitPumping([&] { return calls.load() == 50; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(got.name, "cam-49");   // in the order they were posted
    EXPECT_EQ(got.values.size(), 50u);
}

TEST(PostCall, ReachesAnObjectOnAnotherQtThread) {
    QThread thread;
    thread.start();
    auto* target = new QObject;
    target->moveToThread(&thread);
    std::atomic<bool> onThatThread{false};
    std::atomic<bool> done{false};
    kv::PostCall(target, [&] {
        onThatThread = QThread::currentThread() == &thread;
        done = true;
    });
    ASSERT_TRUE(WaitPumping([&] { return done.load(); }));
    EXPECT_TRUE(onThatThread.load());
    target->deleteLater();   // freed as the thread ends
    thread.quit();
    ASSERT_TRUE(thread.wait(20000));
}

TEST(PostCall, ACallWhoseTargetWentIsDroppedAndItsCapturesFreed) {
    auto* target = new QObject;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    std::thread worker([&, held = std::move(held)] { kv::PostCall(target, [&ran, held] { ran = true; }); });
    worker.join();
    delete target;   // before the loop ran: its queued calls go with it
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(watch.expired());
}

TEST(PostCall, AnEventOfOnesOwnArrivesAfterThePostersWrites) {
    static const auto kType = static_cast<QEvent::Type>(QEvent::registerEventType());
    struct Carrying : QEvent {
        Carrying() : QEvent(kType) {}
        std::string text;
    };
    struct Receiver : QObject {
        std::string got;
        bool event(QEvent* e) override {
            kv::ReceivePosted(e);
            if (e->type() != kType) return QObject::event(e);
            got = static_cast<Carrying*>(e)->text;
            return true;
        }
    } receiver;
    std::thread worker([&] {
        auto* e = new Carrying;
        e->text = "written on the worker";
        kv::PostEvent(&receiver, e);
    });
    worker.join();
    ASSERT_TRUE(WaitPumping([&] { return !receiver.got.empty(); }));
    EXPECT_EQ(receiver.got, "written on the worker");
}

TEST(LifeFlag, AWorkerSeesTheObjectGo) {
    auto* form = new QObject;
    const kv::LifeFlag alive = kv::WatchLife(form);
    const kv::LifeFlag none = kv::WatchLife(nullptr);
    EXPECT_TRUE(*alive);
    EXPECT_FALSE(*none);
    std::atomic<bool> sawAlive{false}, sawGone{false};
    std::atomic<bool> deleted{false};
    std::thread worker([&] {
        sawAlive = alive->load();
        while (!deleted.load()) std::this_thread::yield();
        sawGone = !alive->load();
    });
    // Not deleted before the worker looked once.
    ASSERT_TRUE(WaitPumping([&] { return sawAlive.load(); }));
    delete form;
    deleted = true;
    worker.join();
    EXPECT_TRUE(sawGone.load());
}

}  // namespace
