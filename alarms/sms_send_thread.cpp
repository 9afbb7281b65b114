/*
 * Builds the web SMS service's send and balance URLs and runs every send through one shared queue
 * with a single worker. Queue wraps a URL and device id into a job for the queue that Messages
 * creates on first use. SendWorker takes the jobs in turn and makes at most two GETs per job
 * within its deadline. NotSent logs each failure against the device. SmsOptions is copied once per
 * job, so a changed setting takes effect from the next message.
 */
#include "alarms/sms_send_thread.h"

#include <algorithm>

#include "alarms/alarm_channel_texts.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"

TSmsOptions& SmsOptions() {
    static TSmsOptions o;
    return o;
}

std::string BuildSmsSendUrl(const std::string& Base, const std::string& Tel, const std::string& EncPwd,
                            const std::string& DestTel, const std::string& Text, bool Wap, bool ForAlarm,
                            const std::string& DevName) {
    std::string u = Base + "/sms/api/sendsms.asp?";
    kv::AppendQuery(u, "tel", Tel);
    kv::AppendQuery(u, "pwd", EncPwd);
    kv::AppendQuery(u, "dest", DestTel);
    kv::AppendQuery(u, "msg", Text);
    // The Wap flag is sent as "-1" for true and "0" for false; oem carries the current GVerType
    // value.
    kv::AppendQuery(u, "bwap", Wap ? "-1" : "0");
    kv::AppendQuery(u, "oem", std::to_string(GVerType.load()));
    // Only alarm messages add the empty url parameter and the device name.
    if (ForAlarm) {
        kv::AppendQuery(u, "url", "");
        kv::AppendQuery(u, "dev", DevName);
    }
    return u;
}

std::string BuildSmsBalanceUrl(const std::string& Base, const std::string& Tel, const std::string& EncPwd) {
    std::string u = Base + "/sms/api/leftnum.asp?";
    kv::AppendQuery(u, "tel", Tel);
    kv::AppendQuery(u, "pwd", EncPwd);
    return u;
}

namespace {

struct SmsJob {
    std::string Url, DevID;
};

void NotSent(const SmsJob& Job, const std::string& Why) {
    kv::LogChannelEvent(Job.DevID, GetResString("IDS_LOG_SMSFAIL") + (Why.empty() ? "" : " " + Why));
}

// The service's refusal: its reply from the second character, cut short and without control
// characters (it goes into the log).
std::string RefusalCode(const std::string& Reply) {
    std::string code;
    // Index 0 is skipped and control characters are dropped, keeping at most 30 characters: "0Bad
    // pwd\r\n" gives "Bad pwd".
    for (size_t i = 1; i < Reply.size() && code.size() < 30; ++i) {
        const unsigned char c = static_cast<unsigned char>(Reply[i]);
        if (c >= 0x20 && c != 0x7F) code += static_cast<char>(c);
    }
    return code;
}

void SendWorker(kv::TChannelQueues<SmsJob>::Worker& W) {
    SmsJob job;
    // Both tries of a message end at its deadline at the latest, or at the close.
    const std::function<bool()> stopped = [&W] { return W.Stopped() || W.Late(); };
    const auto request = [&](const std::string& Url, std::string& Reply, int TimeoutMs) {
        kv::TextGetOptions get = TTools::HttpGetOptions(TimeoutMs);
        get.totalTimeoutMs = W.LeftMs();
        get.stopped = stopped;
        return kv::GetText(Url, Reply, get);
    };
    while (W.Next(job)) {
        const TSmsOptions o = SmsOptions();
        std::string reply;
        bool answered = request(job.Url, reply, o.TimeoutMs);
        // The second try happens only when the first got no answer, nothing has cut the worker
        // off, and the pause returns true. The pause is capped at the time left: RetryDelayMs 1000
        // with 400 ms left pauses 400 ms. CutOff is checked again after the pause because a close
        // or the deadline may arrive during it.
        if (!answered && W.CutOff().empty() && W.Pause(static_cast<uint32_t>(std::min<long>(o.RetryDelayMs, W.LeftMs()))) &&
            W.CutOff().empty())
            answered = request(job.Url, reply, o.TimeoutMs);
        // A reply that begins with '1' counts as sent and is not logged.
        if (answered && !reply.empty() && reply[0] == '1') continue;
        if (answered) {
            NotSent(job, RefusalCode(reply));
            continue;
        }
        // With no answer, the log adds the cut-off's resource text when there is one, otherwise
        // only the failure text.
        const std::string cut = W.CutOff();
        NotSent(job, cut.empty() ? std::string() : GetResString(cut));
    }
}

kv::TChannelQueues<SmsJob>& Messages() {
    // Never destroyed: the worker may still be ending at exit.
    static auto* q = new kv::TChannelQueues<SmsJob>(
        "sms-send", SendWorker, [](const SmsJob& j, const std::string& why) { NotSent(j, GetResString(why)); });
    return *q;
}

}  // namespace

bool TSMSSend_Thread::Queue(std::string Url, std::string DevID) {
    return Messages().Add("sms", SmsJob{std::move(Url), std::move(DevID)});
}

kv::TChannelQueueOptions& TSMSSend_Thread::QueueOptions() { return Messages().Options(); }

size_t TSMSSend_Thread::Active() { return Messages().ActivePeers(); }
