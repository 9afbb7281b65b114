/*
 * Runs the process-wide GSM sender. A shared record holds the activation count, the one sender and
 * the event callback, with a separate lock for the callback. Acquire makes and starts the sender
 * on the first activation, and Release destroys it on the last. Queue stamps each message with
 * monotonic time and appends it while holding the shared lock and then the sender's queue lock.
 * The worker's Execute opens the modem, takes messages from the front, puts failed ones back at
 * the end or the front, and gives up those past their deadline, raising an event for each outcome.
 */
#include "alarms/gsm_send_thread2.h"

#include <algorithm>
#include <vector>

#include "alarms/alarm_channel_texts.h"
#include "alarms/channel_queue.h"
#include "alarms/gsmfunc2.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/ini_file.h"

namespace {

struct Shared {
    std::mutex lock;
    int count = 0;
    std::unique_ptr<TGSM_SendThread2> sender;
    std::mutex eventLock;
    TGSM_SendThread2::TEventFn onEvent;
};

Shared& S() {
    static Shared* s = new Shared;   // never destroyed: workers may still raise events at exit
    return *s;
}

}  // namespace

TGsmOptions& GsmOptions() {
    static TGsmOptions o;
    return o;
}

void TGSM_SendThread2::Acquire(const std::string& Port) {
    std::lock_guard<std::mutex> g(S().lock);
    // The count grows even when Start fails and the sender is dropped; Queue then refuses every
    // message until all activations are released, because only a count back at zero makes a new
    // sender.
    if (S().count++ == 0) {
        S().sender = std::make_unique<TGSM_SendThread2>(Port);
        if (!S().sender->Start()) S().sender.reset();
    }
}

void TGSM_SendThread2::Release() {
    std::unique_ptr<TGSM_SendThread2> gone;
    {
        std::lock_guard<std::mutex> g(S().lock);
        // An unmatched Release is ignored, so the count never goes below zero.
        if (S().count == 0) return;
        if (--S().count == 0) gone = std::move(S().sender);
    }
    gone.reset();   // stops and joins outside the lock
}

namespace {
int64_t NowMs() { return static_cast<int64_t>(kv::SystemClock::Instance().SteadyMs()); }
}  // namespace

bool TGSM_SendThread2::Queue(GsmMessage Msg) {
    std::string why;
    Msg.queuedMs = NowMs();
    {
        std::lock_guard<std::mutex> g(S().lock);
        TGSM_SendThread2* s = S().sender.get();
        if (s) {
            {
                std::lock_guard<std::mutex> q(s->FLock);
                // With MaxQueue at 256, the 257th waiting message is refused and logged.
                if (s->FQueue.size() < GsmOptions().MaxQueue) s->FQueue.push_back(Msg);
                else why = "IDS_LOG_QUEUEFULL";
            }
            if (why.empty()) {
                s->Raise(evQueued, 0);
                return true;
            }
        } else {
            why = "IDS_LOG_NOTSENT";
        }
    }
    // The failure is logged only after both locks are released.
    kv::LogChannelEvent(Msg.devID, GetResString("IDS_LOG_GSMFAIL") + " " + Msg.idText + " " + GetResString(why));
    return false;
}

bool TGSM_SendThread2::IsReady() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().sender && S().sender->FReady.load();
}

bool TGSM_SendThread2::Exists() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().sender != nullptr;
}

void TGSM_SendThread2::SetOnEvent(TEventFn Fn) {
    std::lock_guard<std::mutex> g(S().eventLock);
    S().onEvent = std::move(Fn);
}

TGSM_SendThread2::TGSM_SendThread2(std::string Port) : kv::Thread("gsm-send"), FPort(std::move(Port)) {
    // Negative INI values become 0; without an option INI the pause between messages is 0 ms and
    // after a failure 1000 ms.
    FDelay = static_cast<uint32_t>(std::max(0, GOptionIni ? GOptionIni->ReadInteger("GSM", "Delay", 0) : 0));
    FErrDelay = static_cast<uint32_t>(std::max(0, GOptionIni ? GOptionIni->ReadInteger("GSM", "ErrDelay", 1000) : 1000));
}

TGSM_SendThread2::~TGSM_SendThread2() {
    // The worker is joined before the queue is taken, so a message it pushes back on stop still
    // lands in the queue that is logged below.
    Terminate();
    WaitFor(kv::kInfinite);
    // What the worker did not send (the sender ends with the last GSM item) is logged, not lost.
    std::deque<GsmMessage> left;
    {
        std::lock_guard<std::mutex> g(FLock);
        left.swap(FQueue);
    }
    for (const GsmMessage& m : left) GiveUp(m, "IDS_LOG_NOTSENT");
}

void TGSM_SendThread2::GiveUp(const GsmMessage& M, const std::string& WhyKey) {
    Raise(evFailed, M.id);
    kv::LogChannelEvent(M.devID, GetResString("IDS_LOG_GSMFAIL") + " " + M.idText + " " + GetResString(WhyKey));
}

void TGSM_SendThread2::GiveUpLate() {
    const int64_t now = NowMs();
    const int64_t limit = GsmOptions().DeliveryMs;
    std::vector<GsmMessage> late;
    {
        std::lock_guard<std::mutex> g(FLock);
        // With DeliveryMs at 120000, a message queued at 10000 ms is taken at 130000 ms or later.
        late = kv::TakeWhere(FQueue, [&](const GsmMessage& m) { return now - m.queuedMs >= limit; });
    }
    // The cause as it stands now: no modem to send with, or tries that did not get through.
    for (const GsmMessage& m : late) GiveUp(m, FReady ? "IDS_LOG_LATE" : "IDS_LOG_NOMODEM");
}

bool TGSM_SendThread2::Pause(uint32_t Ms) {
    const int64_t end = NowMs() + Ms;
    for (;;) {
        GiveUpLate();
        const int64_t left = end - NowMs();
        if (left <= 0) return !Terminated();
        // The wait runs in steps of at most 50 ms, so late messages are given up during long
        // pauses as well.
        if (!Sleep(static_cast<uint32_t>(std::min<int64_t>(left, 50)))) return false;
    }
}

void TGSM_SendThread2::Raise(Event E, int Id) {
    TEventFn fn;
    {
        std::lock_guard<std::mutex> g(S().eventLock);
        fn = S().onEvent;
    }
    if (fn) fn(E, Id);
}

void TGSM_SendThread2::Execute() {
    Tgsmfunc2 modem;
    const auto stopped = [this] { return Terminated(); };
    // Starting at 0 makes the first pass try to open the modem at once.
    int64_t nextOpen = 0;
    while (!Terminated()) {
        GiveUpLate();
        if (!FReady && NowMs() >= nextOpen) {
            if (modem.Open(FPort, stopped)) {
                FReady = true;
                Raise(evReady, 0);
            } else {
                nextOpen = NowMs() + GsmOptions().ReopenMs;
            }
        }
        // Without a modem the messages wait for it (up to their deadline): a try is spent only
        // on an open modem.
        if (!FReady) {
            Pause(50);
            continue;
        }
        GsmMessage m;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (!FQueue.empty()) {
                m = FQueue.front();
                FQueue.pop_front();
            }
        }
        // A message default-built here keeps id 0, which marks an empty queue.
        if (m.id == 0) {
            Pause(50);
            continue;
        }
        // On a stop the message goes back to the front, so the destructor logs it as not sent.
        if (!Sleep(100)) {
            std::lock_guard<std::mutex> g(FLock);
            FQueue.push_front(m);
            break;
        }
        // The text is cut to 1036 bytes and the number to 30 characters before sending.
        const bool ok = modem.SendMsg(m.text.substr(0, 1036), m.number.substr(0, 30), m.id, stopped);
        if (ok) {
            Raise(evSent, m.id);
        } else if (Terminated()) {
            std::lock_guard<std::mutex> g(FLock);
            FQueue.push_front(m);
            break;
        } else {
            const bool gone = !modem.IsOpen();
            // A modem that went away or stopped answering is closed and opened again; a message
            // that never reached it keeps its tries.
            if (gone || modem.Hung()) {
                modem.Close();
                FReady = false;
                Raise(evLost, 0);
                nextOpen = NowMs() + FErrDelay;
            }
            const bool late = NowMs() - m.queuedMs >= int64_t(GsmOptions().DeliveryMs);
            // A modem that vanished costs the message no try: it returns to the front. Otherwise
            // it goes to the back with one more try, so one first try and five retries make six.
            if (gone && !late) {
                std::lock_guard<std::mutex> g(FLock);
                FQueue.push_front(m);
            } else if (m.tries < 5 && !late) {
                ++m.tries;
                std::lock_guard<std::mutex> g(FLock);
                FQueue.push_back(m);
            } else {
                // The reason is IDS_LOG_GIVENUP when the tries are spent in time. When the message
                // is late, it is IDS_LOG_LATE with the modem ready and IDS_LOG_NOMODEM without it.
                GiveUp(m, !late ? "IDS_LOG_GIVENUP" : FReady ? "IDS_LOG_LATE" : "IDS_LOG_NOMODEM");
            }
            if (!Pause(FErrDelay)) break;
        }
        // FDelay spaces out messages that were sent as well as failed ones.
        if (FDelay > 0 && !Pause(FDelay)) break;
    }
    modem.Close();
}
