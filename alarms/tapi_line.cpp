#include "alarms/tapi_line.h"

#include <atomic>
#include <mutex>

#include "alarms/gsmfunc2.h"
#include "core/lang.h"
#include "platform/serial_port.h"
#include "platform/thread.h"

namespace {
std::atomic<bool> gLineTaken{false};
}

struct TTAPILine::State {
    // The process's line is free again once both the call object and its worker are gone.
    ~State() { gLineTaken = false; }
    std::atomic<bool> drop{false};
    bool reportUnplaced = false;   // set before the worker starts
    std::mutex lock;
    TEvent onConnection, onBusy, onDisconnect;
    TFailEvent onFail;
    void Fire(TEvent TTAPILine::State::*which) {
        TEvent fn;
        {
            std::lock_guard<std::mutex> g(lock);
            fn = this->*which;
        }
        if (fn) fn();
    }
    void Fail(const std::string& Why) {
        TFailEvent fn;
        {
            std::lock_guard<std::mutex> g(lock);
            fn = onFail;
        }
        if (fn) fn(Why);
    }
};

std::unique_ptr<TTAPILine> TTAPILine::Create() {
    bool expected = false;
    if (!gLineTaken.compare_exchange_strong(expected, true)) return nullptr;
    auto line = std::unique_ptr<TTAPILine>(new TTAPILine());
    line->FState = std::make_shared<State>();
    return line;
}

TTAPILine::~TTAPILine() {
    if (!FState) return;
    {
        std::lock_guard<std::mutex> g(FState->lock);
        FState->onConnection = FState->onBusy = FState->onDisconnect = nullptr;
        if (!FState->reportUnplaced) FState->onFail = nullptr;
    }
    FState->drop = true;
}

std::vector<std::string> TTAPILine::GetLineNames() { return kv::SerialPort::ListPorts(); }

void TTAPILine::DropCall() {
    if (FState) FState->drop = true;
}

bool TTAPILine::MakeCall(const std::string& Line, const std::string& Number) {
    const std::string number = CleanDialNumber(Number);
    if (number.empty() || !FState) return false;
    {
        std::lock_guard<std::mutex> g(FState->lock);
        FState->onConnection = OnConnection;
        FState->onBusy = OnBusy;
        FState->onDisconnect = OnDisconnect;
        FState->onFail = OnFail;
        FState->reportUnplaced = ReportUnplacedCall;
    }
    std::shared_ptr<State> st = FState;
    const std::string port = kv::SerialPort::MapPortName(Line);
    const bool ok = kv::RunDetached("phone-line", [st, port, number](kv::Thread& self) {
        auto stopped = [&] { return st->drop.load() || self.Terminated(); };
        // A call that is never placed: reported after a drop too when the owner asked for it.
        auto unplaced = [&](const std::string& why) {
            if (!st->drop || st->reportUnplaced) st->Fail(why);
        };
        kv::SerialPort p;
        const TModemTimeouts t = ModemTimeouts();
        if (!p.Open(port)) {
            unplaced(GetResString("IDS_LOG_NOMODEM"));
            return;
        }
        // The check is bounded by its own time-outs; only the end of the program, or a drop
        // nobody wants reported, cuts it short.
        const std::function<bool()> checkStopped = [&] {
            return self.Terminated() || (st->drop.load() && !st->reportUnplaced);
        };
        bool alive = false;
        for (int i = 0; i < 3 && !alive && !checkStopped(); ++i)
            alive = AtCommand(p, "AT", t.CommandMs, nullptr, checkStopped) == "OK";
        if (alive) alive = AtCommand(p, "ATE0", t.CommandMs, nullptr, checkStopped) == "OK";
        if (self.Terminated()) {
            unplaced(GetResString("IDS_LOG_NOTSENT"));
        } else if (!alive) {
            unplaced(GetResString("IDS_LOG_MODEMSILENT"));
        } else if (st->drop) {
            unplaced(GetResString("IDS_LOG_ENDEDFIRST"));
        } else {
            // The ";" keeps a voice call in command mode: the phone rings, no data handshake.
            const std::string r = AtCommand(p, "ATD" + number + ";", t.DialMs, nullptr, stopped);
            bool ended = true;
            if (r == "OK" || r.rfind("CONNECT", 0) == 0) {
                st->Fire(&State::onConnection);
                ended = false;
            } else if (r == "BUSY") {
                st->Fire(&State::onBusy);
            } else if (!r.empty()) {
                st->Fail(r);
            } else {
                // Abort a dial still pending and take the modem's answer to that, so that the
                // hang-up below reads its own.
                AbortDial(p, t.CommandMs);
                // Dropped while it rang unanswered: the alarm ended first, which is said once too.
                if (!st->drop) st->Fail(GetResString("IDS_LOG_MODEMSILENT"));
                else unplaced(GetResString("IDS_LOG_UNANSWERED"));
            }
            std::string line;
            while (!ended && !stopped() && p.IsOpen()) {
                if (p.ReadLine(line, 100, stopped) && (line == "NO CARRIER" || line == "BUSY" || line == "NO ANSWER"))
                    ended = true;
            }
            AtCommand(p, "ATH", t.CommandMs);
            st->Fire(&State::onDisconnect);
        }
        p.Close();
    });
    if (!ok) return false;
    return true;
}
