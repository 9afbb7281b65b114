#include "devices/cruise_thread.h"

#include <algorithm>
#include <chrono>

TCruiseThread::TCruiseThread(std::shared_ptr<Control> C) : kv::Thread("cruise"), FControl(std::move(C)) {
    SetFreeOnTerminate(true);
}

bool TCruiseThread::Run(const std::shared_ptr<Control>& C) {
    auto* t = new TCruiseThread(C);
    if (t->Start()) return true;
    delete t;
    return false;
}

void TCruiseThread::SetPoints(Control& C, const std::vector<TCruisePos>& Points) {
    {
        std::lock_guard<std::mutex> g(C.Lock);
        C.Points = Points;
        C.Restart = true;
    }
    C.Wake.notify_all();
}

void TCruiseThread::Stop(Control& C) {
    {
        std::lock_guard<std::mutex> g(C.Lock);
        C.Stopped = true;
        C.Restart = false;
    }
    // Stop never waits for a preset call in progress: it can be called on a stream thread that
    // such a call may need. The call reaches its device only while the device still exists.
    C.Wake.notify_all();
}

bool TCruiseThread::GetPoint(const std::vector<TCruisePos>& Points, int& Index, int& Pos, int& Time) {
    if (Points.empty()) return false;
    if (Index < 0 || Index >= static_cast<int>(Points.size())) Index = 0;
    Pos = Points[static_cast<size_t>(Index)].Pos;
    Time = Points[static_cast<size_t>(Index)].Time;
    return true;
}

void TCruiseThread::Execute() {
    Control& c = *FControl;
    int index = 0, time = 0;
    for (;;) {
        std::vector<TCruisePos> points;
        {
            std::lock_guard<std::mutex> g(c.Lock);
            if (c.Stopped || Terminated()) return;
            if (c.Restart) {
                index = 0;
                c.Restart = false;
            }
            points = c.Points;
        }
        int pos = 0;
        if ((!c.OnCanRun || c.OnCanRun()) && c.OnGoto && GetPoint(points, index, pos, time)) {
            // A point without a preset (0 from a missing key) would send another command: skipped.
            if (pos >= 1) {
                bool stopped;
                {
                    std::lock_guard<std::mutex> g(c.Lock);
                    stopped = c.Stopped;
                }
                if (stopped) return;
                c.OnGoto(pos - 1);
            }
            ++index;
        }
        if (time <= 0) time = 30;
        // Waits in short slices so that a terminate at program exit is seen soon.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(time) * c.MsPerSecond);
        std::unique_lock<std::mutex> g(c.Lock);
        while (!(c.Stopped || c.Restart || Terminated()) && std::chrono::steady_clock::now() < until)
            c.Wake.wait_until(g, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    }
}
