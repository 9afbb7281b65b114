/*
 * Writes short values into the four timing sets that VilarTimings, Timings608, Timings906 and
 * TimingsMop hand out by reference. Every field is in milliseconds except LoginRounds, which is a
 * count.
 */
#include "support/stream_timings.h"

#include "devices/video_thread_608.h"
#include "devices/video_thread_608_udp.h"
#include "devices/video_thread_906_udp.h"
#include "devices/video_thread_vilar.h"

namespace kvtest {

void ShortPictureStreamTimings() {
    auto& v = VilarTimings();
    v.ConnectMs = 2000;
    v.ReadMs = 1500;
    v.PauseStepMs = 30;
    v.IdleStepMs = 10;
    v.StatisticsMs = 300;
    auto& t = Timings608();
    t.ConnectMs = 2000;
    t.ReadMs = 1500;
    t.FatalStepMs = 20;
    t.RetryMs = 50;
    t.WatcherErrorMs = 20;
    t.IdleStepMs = 10;
    t.StatisticsMs = 300;
    t.VersionReadMs = 5000;
    auto& u = Timings906();
    u.ReceiveMs = 100;
    u.LoginRounds = 3;
    u.PauseStepMs = 20;
    u.IdleStepMs = 10;
    u.MissSleepMs = 1;
    u.StatisticsMs = 300;
    u.LookupWaitMs = 50;
    auto& m = TimingsMop();
    // No pause at all before each request.
    m.RequestPauseMs = 0;
    m.WaitReceiveMs = 50;
    m.ReceiveMs = 100;
    m.LoginRounds = 3;
    m.PauseStepMs = 20;
    m.IdleStepMs = 10;
    m.StatisticsMs = 300;
    m.KeepAliveMs = 200;
    m.LookupWaitMs = 50;
}

}  // namespace kvtest
