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

void TSMSSend_Thread::SetOnDone(std::function<void(bool)> Fn) {
    std::lock_guard<std::mutex> g(gHookLock);
    gOnDone = std::move(Fn);
}

TSMSSend_Thread::TSMSSend_Thread(std::string Url, std::string DevID)
    : kv::Thread("sms-send"), FUrl(std::move(Url)), FDevID(std::move(DevID)) {
    SetFreeOnTerminate(true);
}

void TSMSSend_Thread::Execute() {
    const TSmsOptions o = SmsOptions();
    std::string reply;
    bool ok = TTools::HttpGet(FUrl, reply, o.TimeoutMs);
    if (!ok && Sleep(o.RetryDelayMs)) ok = TTools::HttpGet(FUrl, reply, o.TimeoutMs);
    if (!ok) kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_SMSFAIL"));
    std::function<void(bool)> fn;
    {
        std::lock_guard<std::mutex> g(gHookLock);
        fn = gOnDone;
    }
    if (fn) fn(ok);
}
