#pragma once
// The process-wide GSM sender: one worker owns the modem's serial device, opens it (again every
// 30 s while it is not ready) and sends the queued messages (a bounded FIFO queue), each tried up
// to six times on an open modem. While the modem is away (gone, or found hanging and closed)
// messages wait for it instead of spending their tries, but no message waits longer than its
// deadline: one that is not sent within it of being queued is given up. A message given up,
// refused by a full queue or still queued when the sender ends is logged with its device, once. The first activation of
// any GSM item makes it with that item's device; the last deactivation ends it. Making, ending
// and queuing happen under one process-wide lock, so an alarm that queues while the schedule is
// replaced never reaches a sender that is gone.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread.h"
#include "platform/tunable.h"

struct GsmMessage {
    int id = 0;
    std::string idText, number, text;
    int tries = 0;
    std::string devID;   // for the log line
    int64_t queuedMs = 0;   // monotonic, set when queued
};

struct TGsmOptions {
    kv::Tunable<uint32_t> ReopenMs = 30000;
    kv::Tunable<size_t> MaxQueue = 256;
    kv::Tunable<uint32_t> DeliveryMs = 120000;   // a message not sent this long after it was queued is given up
};
TGsmOptions& GsmOptions();

class TGSM_SendThread2 : public kv::Thread {
public:
    enum Event { evReady, evLost, evQueued, evSent, evFailed };
    using TEventFn = std::function<void(Event, int Id)>;

    // Activation counting over every GSM item of the process.
    static void Acquire(const std::string& Port);
    static void Release();
    // Queues a message to the current sender; False (logged) when there is none or its queue is full.
    static bool Queue(GsmMessage Msg);
    static bool IsReady();
    static bool Exists();
    // Events of every sender, on its worker thread (panels queue them to the UI).
    static void SetOnEvent(TEventFn Fn);

    explicit TGSM_SendThread2(std::string Port);
    ~TGSM_SendThread2() override;

protected:
    void Execute() override;

private:
    void Raise(Event E, int Id);
    void GiveUp(const GsmMessage& M, const std::string& WhyKey);
    // Gives up every queued message past its deadline.
    void GiveUpLate();
    // Waits Ms, giving up late messages meanwhile; False when told to end.
    bool Pause(uint32_t Ms);
    std::string FPort;
    uint32_t FDelay, FErrDelay;
    std::mutex FLock;
    std::deque<GsmMessage> FQueue;
    std::atomic<bool> FReady{false};
};
