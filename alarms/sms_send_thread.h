#pragma once
// Alarm SMS through the web SMS service: a GET of its send page with every value encoded, tried
// once more after a short pause when no answer came. The messages of the process go through one
// worker with a bounded FIFO queue; a request the service refuses (an HTTP error, or a reply that
// is not "1...") is logged with the device, as is a message dropped from a full queue, one not
// answered within its deadline from queueing (both tries and the wait in the queue included) and
// one still queued or in hand at the program's close. The URL carries the stored (enciphered)
// password, so it is never logged.

#include <cstddef>
#include <functional>
#include <string>

#include "alarms/channel_queue.h"
#include "platform/tunable.h"

struct TSmsOptions {
    kv::Tunable<uint32_t> RetryDelayMs = 1000;
    kv::Tunable<int> TimeoutMs = 20000;
};
TSmsOptions& SmsOptions();

// The send request: base + "/sms/api/sendsms.asp?tel=..&pwd=..&dest=..&msg=..&bwap=..&oem=.."
// and, for alarms (not the panel's test), "&url=&dev=<name>".
std::string BuildSmsSendUrl(const std::string& Base, const std::string& Tel, const std::string& EncPwd,
                            const std::string& DestTel, const std::string& Text, bool Wap, bool ForAlarm,
                            const std::string& DevName);
std::string BuildSmsBalanceUrl(const std::string& Base, const std::string& Tel, const std::string& EncPwd);

// The web SMS messages of the process.
class TSMSSend_Thread {
public:
    // Queues the request on the worker; False when the queue is full (the drop is logged).
    static bool Queue(std::string Url, std::string DevID);
    static kv::TChannelQueueOptions& QueueOptions();
    static size_t Active();
};
