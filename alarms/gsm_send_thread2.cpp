#include "alarms/gsm_send_thread2.h"

#include "alarms/alarm_channel_texts.h"
#include "alarms/gsmfunc2.h"
#include "core/lang.h"
#include "core/settings.h"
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
    if (S().count++ == 0) {
        S().sender = std::make_unique<TGSM_SendThread2>(Port);
        if (!S().sender->Start()) S().sender.reset();
    }
}

void TGSM_SendThread2::Release() {
    std::unique_ptr<TGSM_SendThread2> gone;
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (S().count == 0) return;
        if (--S().count == 0) gone = std::move(S().sender);
    }
    gone.reset();   // stops and joins outside the lock
}

bool TGSM_SendThread2::Queue(GsmMessage Msg) {
    std::string why;
    {
        std::lock_guard<std::mutex> g(S().lock);
        TGSM_SendThread2* s = S().sender.get();
        if (s) {
            {
                std::lock_guard<std::mutex> q(s->FLock);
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
    FDelay = static_cast<uint32_t>(std::max(0, GOptionIni ? GOptionIni->ReadInteger("GSM", "Delay", 0) : 0));
    FErrDelay = static_cast<uint32_t>(std::max(0, GOptionIni ? GOptionIni->ReadInteger("GSM", "ErrDelay", 1000) : 1000));
}

TGSM_SendThread2::~TGSM_SendThread2() {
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
    uint64_t nextOpen = 0;
    auto clockMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    while (!Terminated()) {
        if (!FReady && clockMs() >= nextOpen) {
            if (modem.Open(FPort, stopped)) {
                FReady = true;
                Raise(evReady, 0);
            } else {
                nextOpen = clockMs() + GsmOptions().ReopenMs;
            }
        }
        // Without a modem the messages wait for it: a try is spent only on an open modem.
        if (!FReady) {
            Sleep(50);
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
        if (m.id == 0) {
            Sleep(50);
            continue;
        }
        if (!Sleep(100)) {
            std::lock_guard<std::mutex> g(FLock);
            FQueue.push_front(m);
            break;
        }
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
                nextOpen = clockMs() + FErrDelay;
            }
            if (gone) {
                std::lock_guard<std::mutex> g(FLock);
                FQueue.push_front(m);
            } else if (m.tries < 5) {
                ++m.tries;
                std::lock_guard<std::mutex> g(FLock);
                FQueue.push_back(m);
            } else {
                GiveUp(m, "IDS_LOG_GIVENUP");
            }
            if (!Sleep(FErrDelay)) break;
        }
        if (FDelay > 0 && !Sleep(FDelay)) break;
    }
    modem.Close();
}
