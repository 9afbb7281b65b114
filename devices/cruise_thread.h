#pragma once
// Runs a cruise: visits the presets of its points in turn, dwelling each point's time (30 s when
// none), and starts again at the first point when given new points. While OnCanRun answers False
// (the device is alarming) nothing is visited. The thread frees itself; its owner talks to it only
// through the shared control block, so a stop never waits for a preset call in progress, and the
// events reach the device through a weak reference.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/dev_types.h"
#include "platform/thread.h"

class TCruiseThread : public kv::Thread {
public:
    using TGotoEvent = std::function<void(int Preset)>;   // 0-based preset
    using TCanRunEvent = std::function<bool()>;

    struct Control {
        std::mutex Lock;
        std::condition_variable Wake;
        std::vector<TCruisePos> Points;   // under Lock
        bool Restart = false;             // under Lock
        bool Stopped = false;             // under Lock
        TGotoEvent OnGoto;                // set before the start, then read only
        TCanRunEvent OnCanRun;
        int MsPerSecond = 1000;           // tests shorten the dwell unit
    };

    // Starts a cruise thread over the control block; the thread frees itself after a Stop.
    static bool Run(const std::shared_ptr<Control>& C);
    static void SetPoints(Control& C, const std::vector<TCruisePos>& Points);
    static void Stop(Control& C);

    // Wraps Index to 0 when it is outside the list; False when there are no points.
    static bool GetPoint(const std::vector<TCruisePos>& Points, int& Index, int& Pos, int& Time);

protected:
    explicit TCruiseThread(std::shared_ptr<Control> C);
    void Execute() override;

private:
    std::shared_ptr<Control> FControl;
};
