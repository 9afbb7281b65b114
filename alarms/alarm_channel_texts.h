#pragma once
// Texts and small checks the notification channels share: the alarm time as the program writes
// it, the SMS, mail and speech texts, query building with encoded values, and the checks that
// keep peer-bound values from carrying line breaks or control characters.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/date_time.h"

namespace kv {

// The key the web SMS service shares with us for the stored SMS password.
inline constexpr uint16_t kSmsChannelKey = 0x2D4B;

// "yyyy-m-d h:nn:ss"; the time is left out at exactly midnight, as the class library does.
std::string AlarmTimeText(TDateTime Dt);

// title + abnormal + alarm time + now + "."; plus the device part below edition 50.
std::string BuildSmsText(const std::string& DevName, TDateTime Now);

// Subject and body lines of an alarm mail (edition 8 has its own wording).
void BuildAlarmMailText(const std::string& DevName, TDateTime Now, std::string& Subject,
                        std::vector<std::string>& Lines);
// Subject and body lines of the panel's test mail.
void BuildTestMailText(TDateTime Now, std::string& Subject, std::vector<std::string>& Lines);

// "$$DevName$$", "$$AlarmTime$$" and "$$Trigger$$" (exact case, every occurrence); the trigger is
// left as written when TriggerType is 0.
std::string BuildAlarmSpeechText(const std::string& Msg, const std::string& DevName, TDateTime AlarmTime,
                                 int TriggerType, int TriggerInfo);
std::string BuildPreviewSpeechText(const std::string& Msg);

// Appends "name=value" to a URL or query text, the value encoded (letters and digits pass, every
// other byte "%XX", a blank "%20"). The first pair after a "?" gets no "&".
void AppendQuery(std::string& Url, const std::string& Name, const std::string& Value);
// Text with a byte below 0x20 or 0x7F (CR, LF, NUL, tabs...).
bool HasControlChars(const std::string& Text);
// Any blank or control character (URLs typed by the operator).
bool HasBlankOrControl(const std::string& Text);
// "http://" prepended unless the text starts "http://" or "https://" in any case.
std::string WithHttpScheme(const std::string& Url);

// What a failed transfer of the mail or upload library (its CURLcode) means, in the shown
// language: the library's own texts are English whatever the edition.
std::string TransferErrorText(int CurlCode);

// One line in the device's event log naming a channel and what went wrong (never a secret).
void LogChannelEvent(const std::string& DevID, const std::string& Text);

// Sleeps up to Ms in short steps while Stop is not set; False when stopped.
bool StopAwareSleep(uint32_t Ms, const std::atomic<bool>& Stop);

}  // namespace kv
