#include "alarms/sms_send_thread.h"

#include <mutex>

#include "alarms/alarm_channel_texts.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"

namespace {
std::mutex gHookLock;
std::function<void(bool)> gOnDone;
}  // namespace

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
    kv::AppendQuery(u, "bwap", Wap ? "-1" : "0");
    kv::AppendQuery(u, "oem", std::to_string(GVerType.load()));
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

void Done(bool Sent) {
    std::function<void(bool)> fn;
    {
        std::lock_guard<std::mutex> g(gHookLock);
        fn = gOnDone;
    }
    if (fn) fn(Sent);
}

// The service's refusal: its reply from the second character, cut short and without control
// characters (it goes into the log).
std::string RefusalCode(const std::string& Reply) {
    std::string code;
    for (size_t i = 1; i < Reply.size() && code.size() < 30; ++i) {
        const unsigned char c = static_cast<unsigned char>(Reply[i]);
        if (c >= 0x20 && c != 0x7F) code += static_cast<char>(c);
    }
    return code;
}

void SendWorker(kv::TChannelQueues<SmsJob>::Worker& W) {
    SmsJob job;
    while (W.Next(job)) {
        const TSmsOptions o = SmsOptions();
        std::string reply;
        bool answered = TTools::HttpGet(job.Url, reply, o.TimeoutMs);
        if (!answered && W.Pause(o.RetryDelayMs)) answered = TTools::HttpGet(job.Url, reply, o.TimeoutMs);
        const bool sent = answered && !reply.empty() && reply[0] == '1';
        if (!answered) kv::LogChannelEvent(job.DevID, GetResString("IDS_LOG_SMSFAIL"));
        else if (!sent) kv::LogChannelEvent(job.DevID, GetResString("IDS_LOG_SMSFAIL") + " " + RefusalCode(reply));
        Done(sent);
    }
}

kv::TChannelQueues<SmsJob>& Messages() {
    // Never destroyed: the worker may still be ending at exit.
    static auto* q = new kv::TChannelQueues<SmsJob>("sms-send", SendWorker, [](const SmsJob& j, const std::string& why) {
        kv::LogChannelEvent(j.DevID, GetResString("IDS_LOG_SMSFAIL") + " " + GetResString(why));
        Done(false);
    });
    return *q;
}

}  // namespace

bool TSMSSend_Thread::Queue(std::string Url, std::string DevID) {
    return Messages().Add("sms", SmsJob{std::move(Url), std::move(DevID)});
}

void TSMSSend_Thread::SetOnDone(std::function<void(bool)> Fn) {
    std::lock_guard<std::mutex> g(gHookLock);
    gOnDone = std::move(Fn);
}

kv::TChannelQueueOptions& TSMSSend_Thread::QueueOptions() { return Messages().Options(); }

size_t TSMSSend_Thread::Active() { return Messages().ActivePeers(); }
