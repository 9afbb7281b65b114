#pragma once
// The modem dialogue of the SMS and phone items: AT commands with their final results over a
// serial device, the open sequence of a GSM modem, and SMS-SUBMIT in PDU mode (GSM 7-bit or
// UCS-2, concatenated when long) with text mode as the fallback. Numbers and texts never reach
// the modem unchecked: a number is digits (and "+") only, a PDU is hexadecimal.

#include <functional>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "platform/tunable.h"

// Time-outs of the dialogue; production values by default.
struct TModemTimeouts {
    kv::Tunable<int> CommandMs = 2000;
    kv::Tunable<int> PinMs = 5000;
    kv::Tunable<int> PromptMs = 5000;
    kv::Tunable<int> SendMs = 60000;
    kv::Tunable<int> DialMs = 60000;
    // How long an answer later than its command's wait is still waited for before the dialogue
    // is brought back in step (or the modem given up).
    kv::Tunable<int> LateMs = 20000;
};
TModemTimeouts& ModemTimeouts();

// One command and its own final result ("OK", "ERROR", "+CMS ERROR: 500"; a dial's also "BUSY",
// "NO CARRIER"...); "" on time-out. What the modem sent before the command is dropped; echoed and
// unsolicited lines, and a dial's result for any other command, are skipped; Lines gets the others.
// An answer later than TimeoutMs is waited for up to LateMs, then all up to the answer of a query
// no other command shares is dropped (a modem answering not even that is closed); a dial's is left
// to its abort. So the next command always reads its own.
std::string AtCommand(kv::SerialPort& Port, const std::string& Command, int TimeoutMs,
                      std::vector<std::string>* Lines = nullptr, const std::function<bool()>& Stopped = nullptr);
// Ends a dial still pending (any character does) and reads what the modem answers to that
// ("NO CARRIER", "OK"); "" when it says nothing within TimeoutMs (then waited for once more).
std::string AbortDial(kv::SerialPort& Port, int TimeoutMs, const std::function<bool()>& Stopped = nullptr);
bool IsFinalResult(const std::string& Line);

// A dialled number: blanks, "-", "(", ")" removed; "" when the rest is not "+?[0-9*#,]{1,40}".
std::string CleanDialNumber(const std::string& Number);
// An SMS number: blanks and "-" removed; "" when the rest is not "+?[0-9]{1,20}".
std::string CleanSmsNumber(const std::string& Number);

struct TSmsPdu {
    int Length = 0;          // octets after the SMSC octet (the AT+CMGS argument)
    std::string Hex;         // upper-case hexadecimal, SMSC octet "00" first
};
// The SMS-SUBMIT parts of a text to a number; empty when the number is refused. Id is the
// reference of a concatenated message.
std::vector<TSmsPdu> EncodeSmsPdus(const std::string& Number, const std::string& Text, int Id);
// Text cut at MaxBytes bytes on a UTF-8 character boundary.
std::string CutUtf8(const std::string& Text, size_t MaxBytes);

class Tgsmfunc2 {
public:
    // The open sequence; False when the modem does not answer, has no SIM ready or knows neither
    // PDU nor text mode.
    bool Open(const std::string& PortPath, const std::function<bool()>& Stopped = nullptr);
    void Close();
    bool IsOpen() const { return FPort.IsOpen(); }
    bool TextMode() const { return FTextMode; }
    // One message (all its parts); False when a part failed or the number is refused.
    bool SendMsg(const std::string& Text, const std::string& Number, int Id, const std::function<bool()>& Stopped = nullptr);
    // The last SendMsg failed because the modem did not answer in time (it hangs while open).
    bool Hung() const { return FHung; }

private:
    bool SendPart(const std::string& Command, const std::string& Body, const std::function<bool()>& Stopped);
    kv::SerialPort FPort;
    bool FTextMode = false;
    bool FHung = false;
};
