#pragma once
// A phone call over a modem's serial device: a voice dial ("ATD<number>;") that rings the callee
// and holds the line until dropped. One call per process. Opening, dialling and hanging up run
// on a worker that owns the device; MakeCall and DropCall only hand it work and return at once,
// events come on the worker.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TTAPILine {
public:
    using TEvent = std::function<void()>;
    // Null when a call object exists in the process already.
    static std::unique_ptr<TTAPILine> Create();
    ~TTAPILine();   // drops the call (the worker hangs up and closes on its own)

    // The modem devices; what the panel lists and an item's "Line" names.
    static std::vector<std::string> GetLineNames();

    // Why: the modem's result ("NO CARRIER", "ERROR") or a UI text (no modem, no answer).
    using TFailEvent = std::function<void(const std::string& Why)>;
    TEvent OnConnection, OnBusy, OnDisconnect;
    TFailEvent OnFail;
    // Set before MakeCall: a call that is never placed, or never answered, is reported through
    // OnFail even when the line is dropped first. The modem check then runs to its end after the drop, so the cause
    // is the true one (no modem, a silent modem, or the drop itself); OnFail may then run after
    // this object is gone and must hold nothing its owner frees.
    bool ReportUnplacedCall = false;
    // Opens the device of Line and dials Number; False when the number is refused.
    bool MakeCall(const std::string& Line, const std::string& Number);
    void DropCall();

    struct State;

private:
    TTAPILine() = default;
    std::shared_ptr<State> FState;
};
