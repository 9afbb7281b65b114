/*
 * Builds the texts the notification channels send and provides the small string checks they share.
 * All alarm texts format the time through AlarmTimeText and take their wording from the resource
 * strings of the current language, with the program title read from the OEM settings on each call.
 * The URL helpers encode query values and add a scheme, and the control-character checks screen
 * values before they are sent. Error texts for failed transfers, event-log lines and a sleep that
 * a stop flag can cut short complete the helpers; none of them keeps state.
 */
#include "alarms/alarm_channel_texts.h"

#include <chrono>
#include <thread>

#include <curl/curl.h>

#include "alarms/alarm_mgr.h"
#include "core/edition.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/log.h"

namespace kv {

namespace {

// The second argument is the built-in title used when the OEM settings give none.
std::string Title() { return GetOemStr("title", "Korvelin2"); }

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position.
    if (from.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again. Replacing "a" with "aa" in "aa" gives "aaaa".
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

std::string AlarmTimeText(TDateTime Dt) {
    const DateTimeParts p = DecodeDateTime(Dt);
    std::string out = std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day);
    // Month and day are not zero-padded (month 3, day 5 gives "-3-5"). The time part, for example
    // " 9:05:07", is added only when some field other than the date is nonzero.
    if (p.hour || p.minute || p.second || p.msec) out += " " + FormatDateTime("h:nn:ss", Dt);
    return out;
}

std::string BuildSmsText(const std::string& DevName, TDateTime Now) {
    std::string t = Title() + GetResString("IDS_ABNORMAL") + GetResString("IDS_ALARMTIME") + AlarmTimeText(Now) + ".";
    // The device name is appended only when the edition number is below 50.
    if (GVerType.load() < 50) t += GetResString("IDS_ALARMDEV") + DevName;
    return t;
}

void BuildAlarmMailText(const std::string& DevName, TDateTime Now, std::string& Subject,
                        std::vector<std::string>& Lines) {
    const std::string now = AlarmTimeText(Now);
    // Edition 8 has its own body lines and puts the time after the resource subject text. All
    // other editions use the title as subject.
    if (GVerType.load() == 8) {
        Lines = {GetResString("IDS_EMAIL_Content1"), GetResString("IDS_EMAIL_Content2") + " " + Title(),
                 GetResString("IDS_ALARMDEV") + DevName, "", GetResString("IDS_ALARMTIME") + now};
        Subject = GetResString("IDS_EMAIL_Subject") + " " + now;
    } else {
        Lines = {Title() + GetResString("IDS_ABNORMAL"), "", GetResString("IDS_ALARMTIME") + now,
                 GetResString("IDS_ALARMDEV") + DevName};
        Subject = Title() + "!  " + now;
    }
}

void BuildTestMailText(TDateTime Now, std::string& Subject, std::vector<std::string>& Lines) {
    const std::string now = AlarmTimeText(Now);
    Lines = {FormatResString("IDS_EMAIL_BODY", {Title()}), "", now, "", GetResString("IDS_EMAIL_TIPATTACH")};
    Subject = FormatResString("IDS_EMAIL_TITLE", {Title()}) + "  " + now;
}

std::string BuildAlarmSpeechText(const std::string& Msg, const std::string& DevName, TDateTime AlarmTime,
                                 int TriggerType, int TriggerInfo) {
    std::string t = Msg;
    ReplaceAll(t, "$$DevName$$", DevName);
    ReplaceAll(t, "$$AlarmTime$$", AlarmTimeText(AlarmTime));
    // With trigger type 0 the "$$Trigger$$" placeholder stays in the text unchanged.
    if (TriggerType != 0) ReplaceAll(t, "$$Trigger$$", TAlarm_Mgr::TriggerText(TriggerType, TriggerInfo));
    return t;
}

std::string BuildPreviewSpeechText(const std::string& Msg) {
    std::string t = Msg;
    // The preview fills every placeholder with a sample text instead of real values.
    ReplaceAll(t, "$$DevName$$", GetResString("IDS_SPEECH_DEVNAME"));
    ReplaceAll(t, "$$AlarmTime$$", GetResString("IDS_SPEECH_ALARMTIME"));
    ReplaceAll(t, "$$Trigger$$", GetResString("IDS_SPEECH_TRIGGER"));
    return t;
}

void AppendQuery(std::string& Url, const std::string& Name, const std::string& Value) {
    const char last = Url.empty() ? '\0' : Url.back();
    if (!Url.empty() && last != '?' && last != '&') Url += Url.find('?') == std::string::npos ? "?" : "&";
    Url += Name + "=" + URLEncode(Value, false);
}

bool HasControlChars(const std::string& Text) {
    for (unsigned char c : Text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool HasBlankOrControl(const std::string& Text) {
    for (unsigned char c : Text)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

std::string WithHttpScheme(const std::string& Url) {
    auto starts = [&](const char* p) {
        const std::string s(p);
        if (Url.size() < s.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(Url[i])) != s[i]) return false;
        return true;
    };
    if (starts("http://") || starts("https://")) return Url;
    return "http://" + Url;
}

std::string TransferErrorText(int CurlCode) {
    switch (CurlCode) {
    case CURLE_OPERATION_TIMEDOUT:
        return GetResString("IDS_NET_TIMEOUT");
    case CURLE_COULDNT_CONNECT:
        return GetResString("IDS_NET_NOCONNECT");
    case CURLE_COULDNT_RESOLVE_HOST:
        return GetResString("IDS_NET_NOHOST");
    case CURLE_LOGIN_DENIED:
        return GetResString("IDS_NET_LOGIN");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
        return GetResString("IDS_NET_TLS");
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return GetResString("IDS_NET_CUT");
    default:
        // Any code not listed gets the generic text with the numeric code filled in.
        return FormatResString("IDS_NET_OTHER", {CurlCode});
    }
}

void LogChannelEvent(const std::string& DevID, const std::string& Text) {
    EventLog::Write(DevID, "", Text);
    DebugLog("alarm channel %s: %s", DevID.c_str(), Text.c_str());
}

bool StopAwareSleep(uint32_t Ms, const std::atomic<bool>& Stop) {
    // The steady clock is used so that changes to the wall clock neither shorten nor stretch the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        // Each step sleeps at most 20 ms, so a set Stop is noticed within about that time. A Stop
        // already set on entry returns false at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
    return false;
}

}  // namespace kv
