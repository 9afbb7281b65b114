#pragma once
// The UI thread's longest stall while a test runs: a timer on the thread that makes the meter,
// ticking every 10 ms, and the largest gap between two ticks (or between the last tick and the
// question). A call that blocks the thread shows as a gap as long as the block.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace kvtest {

class UiStallMeter {
public:
    UiStallMeter() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        last_.start();
        timer_.start(10);
    }
    // The longest gap so far, in ms.
    qint64 LongestMs() {
        Tick();
        return longest_;
    }

private:
    void Tick() {
        const qint64 gap = last_.restart();
        if (gap > longest_) longest_ = gap;
    }
    QTimer timer_;
    QElapsedTimer last_;
    qint64 longest_ = 0;
};

}  // namespace kvtest
