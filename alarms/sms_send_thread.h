#pragma once
// One SMS through the web SMS service: a GET of its send page with every value encoded, tried
// once more after a short pause when no answer came. The URL carries the stored (enciphered)
// password, so it is never logged; the thread frees itself.

#include <functional>
#include <string>

#include "platform/thread.h"

struct TSmsOptions {
    uint32_t RetryDelayMs = 1000;
    int TimeoutMs = 20000;
};
TSmsOptions& SmsOptions();

// The send request: base + "/sms/api/sendsms.asp?tel=..&pwd=..&dest=..&msg=..&bwap=..&oem=.."
// and, for alarms (not the panel's test), "&url=&dev=<name>".
std::string BuildSmsSendUrl(const std::string& Base, const std::string& Tel, const std::string& EncPwd,
                            const std::string& DestTel, const std::string& Text, bool Wap, bool ForAlarm,
                            const std::string& DevName);
std::string BuildSmsBalanceUrl(const std::string& Base, const std::string& Tel, const std::string& EncPwd);

class TSMSSend_Thread : public kv::Thread {
public:
    TSMSSend_Thread(std::string Url, std::string DevID);
    static void SetOnDone(std::function<void(bool)> Fn);

protected:
    void Execute() override;

private:
    std::string FUrl, FDevID;
};
