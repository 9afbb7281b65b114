#pragma once
// How long the UI thread stops serving its event loop while a test drives the program: a timer
// on the UI thread fires every 10 ms; the largest gap between two of its ticks (or between the
// last tick and the moment of asking) is the longest stall. A window that waits on a peer or
// joins a thread on the UI thread shows here as a stall as long as that wait.
//
//     kvtest::UiStallMeter meter;          // starts measuring
//     QTest::mouseClick(form.btnDelete, Qt::LeftButton);
//     ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
//     EXPECT_LT(meter.LongestStallMs(), 2000) << meter.Report();
//
// Header only, so every Qt test binary can use it without linking Qt into the shared helpers.
// Create, use and destroy it on the UI thread.

#include <algorithm>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace kvtest {

class UiStallMeter {
public:
    explicit UiStallMeter(int intervalMs = 10, bool start = true) : intervalMs_(intervalMs) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(intervalMs_);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        if (start) Start();
    }
    UiStallMeter(const UiStallMeter&) = delete;
    UiStallMeter& operator=(const UiStallMeter&) = delete;

    // Starts (again) from now; what was measured before is forgotten.
    void Start() {
        longest_ = 0;
        ticks_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // Stops measuring; the figures stay readable.
    void Stop() {
        if (!timer_.isActive()) return;
        Tick();
        timer_.stop();
    }
    bool Running() const { return timer_.isActive(); }

    // The longest time in ms the event loop did not run the meter's timer, counting a stall
    // that still lasts (the time since the last tick while the meter runs).
    int LongestStallMs() const {
        qint64 longest = longest_;
        if (timer_.isActive()) longest = std::max(longest, clock_.elapsed() - last_);
        return static_cast<int>(longest);
    }
    // Ticks seen so far: zero after a wait means the event loop never ran.
    int Ticks() const { return ticks_; }
    std::string Report() const {
        return "longest UI stall " + std::to_string(LongestStallMs()) + " ms over " +
               std::to_string(clock_.isValid() ? clock_.elapsed() : 0) + " ms (" + std::to_string(ticks_) +
               " ticks of " + std::to_string(intervalMs_) + " ms)";
    }

private:
    void Tick() {
        const qint64 now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
        ++ticks_;
    }

    int intervalMs_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    int ticks_ = 0;
};

}  // namespace kvtest
