// The race checker still sees a race between two threads that each hand work over to another
// thread: a hand-over orders its poster with its receiver, never two posters with each other. And
// what a receiver reads of a hand-over is ordered after what its poster wrote. Each case runs in a
// child process under the checker, which writes its reports to the output the test reads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/qt/post_call.h"
#include "support/process.h"

namespace {

// Written by two threads with nothing between them that orders the two.
int gRacedOver = 0;
// Written by a poster before it hands the work over, read by the receiver.
int gHandedOver = 0;

const QEvent::Type kCarried = static_cast<QEvent::Type>(QEvent::registerEventType());

// Receives the events of the cases; reads what the poster wrote when asked to.
class Receiver : public QObject {
public:
    std::atomic<bool> got{false};
    bool event(QEvent* e) override {
        kv::ReceivePosted(e);
        if (e->type() != kCarried) return QObject::event(e);
        if (readHandedOver) seen = gHandedOver;
        got = true;
        return true;
    }
    bool readHandedOver = false;
    int seen = 0;
};

// One way of handing nothing over, from a thread of its own.
void PostEmpty(const std::string& how, Receiver& target) {
    if (how == "to-ui") kv::PostToUi([] {});
    else if (how == "call") kv::PostCall(&target, [] {});
    else if (how == "event") kv::PostEvent(&target, new QEvent(kCarried));
}

// The child: two threads write gRacedOver, the second once the first has posted (seen through a
// relaxed flag, which orders nothing for the checker); each posts between its write and the
// other's unless How is "none". Or, for "handed-...": a thread writes gHandedOver and hands work
// over to the main thread, which reads it.
int RunChild(const std::string& how) {
    int argc = 1;
    char name[] = "race-child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Receiver target;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (how.rfind("handed-", 0) == 0) {
        target.readHandedOver = true;
        std::atomic<bool> ran{false};
        std::thread poster([&] {
            gHandedOver = 7;
            if (how == "handed-call") kv::PostToUi([&] { target.seen = gHandedOver; ran = true; });
            else kv::PostEvent(&target, new QEvent(kCarried));
        });
        // Received before the poster is joined: only the hand-over orders the two.
        while (!ran && !target.got && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents();
        poster.join();
        return target.seen == 7 ? 0 : 1;
    }
    std::atomic<bool> firstPosted{false};
    std::thread first([&] {
        gRacedOver = 1;
        PostEmpty(how, target);
        firstPosted.store(true, std::memory_order_relaxed);
    });
    std::thread second([&] {
        while (!firstPosted.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        PostEmpty(how, target);
        gRacedOver = 2;
    });
    first.join();
    second.join();
    QCoreApplication::processEvents();
    return 0;
}

TEST(RaceChecker, SeesARaceBetweenThreadsThatEachPostedAndNoneInAHandOver) {
    struct Case {
        const char* how;
        bool reported;
    } cases[] = {
        {"none", true},            // the race itself, with no post between
        {"to-ui", true},           // each thread posts an empty call to the UI thread
        {"call", true},            // ... to an object of its own
        {"event", true},           // ... an event
        {"handed-call", false},    // a call's receiver reads what its poster wrote
        {"handed-event", false},   // an event's receiver does
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        kvtest::ChildProcess child;
        // Its own options: its report goes to the output read here, never to a survey's log files.
        ASSERT_TRUE(child.Start({"/proc/self/exe"},
                                {{"KV_RACE_CHILD", c.how},
                                 {"QT_QPA_PLATFORM", "offscreen"},
                                 {"TSAN_OPTIONS", "suppressions=" KV_SOURCE_DIR "/tests/tsan.supp:halt_on_error=0:"
                                                  "exitcode=66:log_path=stdout"}}));
        std::string out, line;
        while (child.ReadLine(line)) out += line;
        int status = -1;
        ASSERT_TRUE(child.Wait(60000, status)) << "the child did not end";
        const bool race = out.find("WARNING: ThreadSanitizer: data race") != std::string::npos;
        EXPECT_EQ(race, c.reported) << out;
        if (c.reported) EXPECT_NE(out.find("gRacedOver"), std::string::npos) << out;
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.reported ? 66 : 0) << out;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The child of a case runs that case alone, no test.
    if (const char* how = std::getenv("KV_RACE_CHILD")) return RunChild(how);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
