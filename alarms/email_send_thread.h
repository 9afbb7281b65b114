#pragma once
// Sends one mail over SMTP (libcurl): plain, STARTTLS required (the old "SSL" setting, code 1) or
// TLS from the first byte (code 2), certificates and host names checked. Mails of the whole
// process go out one after another (GEmailSendLock); a server that stalls is dropped after the
// time-outs, so the next mail is not held up for good. The thread copies its inputs and frees
// itself; nothing is shown, a failure is logged.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"

struct TMailServer {
    std::string Host;
    int Port = 25;
    int SSL = 0;                // 0 none, 1 STARTTLS, 2 implicit TLS
    bool Auth = true;
    std::string Account;
    std::string Password;       // deciphered; never logged
};

struct TMailJob {
    TMailServer Server;
    std::string Sender;         // "Name <addr>" or "addr"
    std::string Recipients;     // separated by "," or ";"
    std::string ReplyTo;        // "" = the recipients
    std::string Subject;
    std::vector<std::string> Lines;
    std::vector<std::string> Attachments;   // full paths
    std::string DevID;          // for the log line
};

// Time-outs and the extra trusted CA (tests); production values by default.
struct TMailOptions {
    long ConnectTimeoutMs = 20000;
    long LowSpeedTimeSec = 60;  // below 1 byte/s this long: abort
    std::string CaInfoFile;     // "" = the system store only
};
TMailOptions& MailOptions();

// Address part of "Name <addr>" or "addr"; "" when it holds CR, LF, NUL or no "@".
std::string MailAddress(const std::string& Entry);
// The entries of an address list (split at "," and ";", trimmed, empty ones dropped).
std::vector<std::string> MailAddressList(const std::string& Text);
// The checks of an address list: every entry has an address, nothing carries a line break.
bool MailAddressListValid(const std::string& Text);

// Sends now on the calling thread. True when the server took the mail; else Error holds the last
// reply code and text ("535:Authentication failed") or the transfer's error.
bool SendMailNow(const TMailJob& Job, const std::function<bool()>& Stopped, std::string& Error, bool TakeLock);

class TEmailSend_Thread : public kv::Thread {
public:
    explicit TEmailSend_Thread(TMailJob Job);
    // Called with the outcome on the thread before it ends (tests, bench).
    static void SetOnDone(std::function<void(const TMailJob&, bool, const std::string&)> Fn);

protected:
    void Execute() override;

private:
    TMailJob FJob;
};
