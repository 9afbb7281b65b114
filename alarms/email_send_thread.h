#pragma once
// Sends alarm mails over SMTP (libcurl): plain, STARTTLS required (the old "SSL" setting, code 1)
// or TLS from the first byte (code 2), certificates and host names checked. Each mail server has
// one worker and a bounded FIFO queue, so mails to one server go one after another and a server
// that stalls (even after taking the whole message) holds up only its own queue until its
// response time-out; the QUIT that ends a session waits only briefly for its answer, so a failed
// mail costs one time-out, not two. A mail not sent within its deadline from queueing (the wait in
// the queue included) is given up; it, a mail dropped from a full queue, and one still queued or in
// hand at the program's close are logged with its device. A mail the server answered with its yes
// to the final "." is sent, also when the deadline or the close comes before the session ended.
// Nothing is shown, a failure is logged.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "alarms/channel_queue.h"

struct TMailServer {
    std::string Host;
    int Port = 25;
    int SSL = 0;                // 0 none, 1 STARTTLS, 2 implicit TLS
    bool Auth = true;
    std::string Account;
    std::string Password;       // deciphered; never logged
};

// Time-outs and the extra trusted CA (tests); production values by default. The wait for each
// server reply is Option.ini [Email] "ResponseTimeout" (seconds) when set, else ResponseTimeoutSec.
struct TMailOptions {
    long ConnectTimeoutMs = 20000;
    long LowSpeedTimeSec = 60;       // below 1 byte/s this long: abort
    long ResponseTimeoutSec = 60;    // each reply of the server, the final one after "." included
    long TotalTimeoutSec = 600;      // the whole exchange of one mail
    long QuitTimeoutMs = 2000;       // the answer to QUIT, after a sent mail or a failed one
    std::string CaInfoFile;          // "" = the system store only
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
    TMailOptions Options;       // of its transfer: those of the item that made it
};

// Address part of "Name <addr>" or "addr"; "" when it holds CR, LF, NUL or no "@".
std::string MailAddress(const std::string& Entry);
// The entries of an address list (split at "," and ";", trimmed, empty ones dropped).
std::vector<std::string> MailAddressList(const std::string& Text);
// The checks of an address list: every entry has an address, nothing carries a line break.
bool MailAddressListValid(const std::string& Text);

// Sends now on the calling thread. True when the server took the mail; else Error holds the last
// reply code and text ("535:Authentication failed") or the transfer's error. MaxMs (> 0) ends the
// whole exchange sooner than its own total time-out (the deadline of a queued mail).
bool SendMailNow(const TMailJob& Job, const std::function<bool()>& Stopped, std::string& Error, long MaxMs = 0);

// The alarm mails of the process.
class TEmailSend_Thread {
public:
    // Queues the mail on its server's worker; False when that queue is full (the drop is logged).
    static bool Queue(TMailJob Job);
    static kv::TChannelQueueOptions& QueueOptions();
    // Servers whose worker still runs (tests wait for 0).
    static size_t ActiveServers();
};
