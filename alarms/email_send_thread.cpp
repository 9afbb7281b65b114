#include "alarms/email_send_thread.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "alarms/alarm_channel_texts.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/http_client.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What the session's callbacks share: the stop test, the server's last reply line, whether the
// server took the mail, and when the QUIT that ends the session went out.
struct Session {
    const std::function<bool()>* stopped = nullptr;
    std::string lastReply;
    bool inData = false;     // the server asked for the message ("354"): its next answer is the final one
    bool delivered = false;  // the final answer was positive: the mail is the server's now
    long quitTimeoutMs = 0;
    bool quitSent = false;
    std::chrono::steady_clock::time_point quitAt;
};

// The server's reply lines; the client's own lines (which carry AUTH) are never kept, only the
// moment QUIT leaves is noted.
int DebugKeepReplies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* s = static_cast<Session*>(user);
    // The answer to QUIT says nothing about the mail: the reply before it names a failure.
    if (type == CURLINFO_HEADER_IN && size > 0 && !s->quitSent) {
        std::string line(data, std::min<size_t>(size, 512));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) return 0;
        s->lastReply = line;
        if (s->inData && line[0] != '3') {
            s->delivered = line[0] == '2';
            s->inData = false;
        } else if (line.rfind("354", 0) == 0) {
            s->inData = true;
        }
    } else if (type == CURLINFO_HEADER_OUT && size >= 4 && strncasecmp(data, "QUIT", 4) == 0 && !s->quitSent) {
        s->quitSent = true;
        s->quitAt = std::chrono::steady_clock::now();
    }
    return 0;
}

// Ends the transfer when told to stop, and the wait for QUIT's answer after its short time-out:
// the server's response time-out would otherwise apply to QUIT once more, after the mail failed
// on it already.
int StopProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* s = static_cast<const Session*>(user);
    if (*s->stopped && (*s->stopped)()) return 1;
    if (s->quitSent && std::chrono::steady_clock::now() - s->quitAt >= std::chrono::milliseconds(s->quitTimeoutMs))
        return 1;
    return 0;
}

bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

std::string EncodedWord(const std::string& s) { return IsAscii(s) ? s : "=?UTF-8?B?" + Base64(s) + "?="; }

std::string RfcDate() {
    char buf[64];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
    return buf;
}

std::string Domain(const std::string& addr) {
    const size_t at = addr.rfind('@');
    return at == std::string::npos ? "localhost" : addr.substr(at + 1);
}

std::string ContentTypeOf(const std::string& path) {
    const std::string ext = kv::LowerCase(kv::ExtractFileExt(path));
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".avi") return "video/x-msvideo";
    return "application/octet-stream";
}

}  // namespace

std::string MailAddress(const std::string& Entry) {
    for (char c : Entry)
        if (c == '\r' || c == '\n' || c == '\0') return {};
    std::string e = kv::Trim(Entry);
    const size_t lt = e.rfind('<');
    if (lt != std::string::npos) {
        const size_t gt = e.find('>', lt);
        if (gt == std::string::npos) return {};
        e = kv::Trim(e.substr(lt + 1, gt - lt - 1));
    }
    if (e.find('@') == std::string::npos || e.find_first_of(" <>,;\"") != std::string::npos) return {};
    return e;
}

std::vector<std::string> MailAddressList(const std::string& Text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : Text + ",") {
        if (c == ',' || c == ';') {
            cur = kv::Trim(cur);
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

bool MailAddressListValid(const std::string& Text) {
    if (kv::HasControlChars(Text)) return false;
    const auto list = MailAddressList(Text);
    if (list.empty()) return false;
    for (const auto& e : list)
        if (MailAddress(e).empty()) return false;
    return true;
}

bool SendMailNow(const TMailJob& Job, const std::function<bool()>& Stopped, std::string& Error, long MaxMs) {
    Error.clear();
    const std::string from = MailAddress(Job.Sender);
    const auto rcpts = MailAddressList(Job.Recipients);
    if (from.empty() || kv::HasControlChars(Job.Sender)) {
        Error = "sender refused";
        return false;
    }
    if (!MailAddressListValid(Job.Recipients)) {
        Error = "recipients refused";
        return false;
    }
    if (Job.Server.Host.empty() || kv::HasBlankOrControl(Job.Server.Host)) {
        Error = "no server";
        return false;
    }
    kv::HttpClient::GlobalInit();
    std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
    if (!c) {
        Error = "cannot create request";
        return false;
    }
    const TMailOptions& opt = Job.Options;
    const std::string scheme = Job.Server.SSL == 2 ? "smtps://" : "smtp://";
    std::string url = scheme + Job.Server.Host + ":" + std::to_string(Job.Server.Port);
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, opt.ConnectTimeoutMs);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, opt.LowSpeedTimeSec);
    // Without it a server that never answers the final "." holds the mail for curl's own two minutes.
    const long response = GOptionIni ? GOptionIni->ReadInteger("Email", "ResponseTimeout", opt.ResponseTimeoutSec)
                                     : opt.ResponseTimeoutSec;
    curl_easy_setopt(c.get(), CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, response));
    long totalMs = std::max(1L, opt.TotalTimeoutSec) * 1000;
    if (MaxMs > 0) totalMs = std::min(totalMs, MaxMs);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, totalMs);
    Session session;
    session.stopped = &Stopped;
    session.quitTimeoutMs = std::max(0L, opt.QuitTimeoutMs);
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, StopProgress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &session);
    // The session ends inside this transfer, so QUIT is sent on this handle with the callbacks
    // above, not later from the connection cache where nothing bounds its wait.
    curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!opt.CaInfoFile.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, opt.CaInfoFile.c_str());
    if (Job.Server.SSL == 1) curl_easy_setopt(c.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (Job.Server.Auth) {
        curl_easy_setopt(c.get(), CURLOPT_USERNAME, Job.Server.Account.c_str());
        curl_easy_setopt(c.get(), CURLOPT_PASSWORD, Job.Server.Password.c_str());
        curl_easy_setopt(c.get(), CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    curl_easy_setopt(c.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c.get(), CURLOPT_DEBUGFUNCTION, DebugKeepReplies);
    curl_easy_setopt(c.get(), CURLOPT_DEBUGDATA, &session);

    const std::string mailFrom = "<" + from + ">";
    curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, mailFrom.c_str());
    std::unique_ptr<curl_slist, SlistFree> rcptList;
    for (const auto& r : rcpts) rcptList.reset(curl_slist_append(rcptList.release(), ("<" + MailAddress(r) + ">").c_str()));
    curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcptList.get());

    // Header fields: every value is free of line breaks (checked above or built here).
    std::string to;
    for (const auto& r : rcpts) to += (to.empty() ? "" : ", ") + r;
    const std::string replyTo = Job.ReplyTo.empty() ? to : Job.ReplyTo;
    std::string subject = Job.Subject;
    for (char& ch : subject)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    static std::mt19937_64 rng{std::random_device{}()};
    static std::mutex rngLock;
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(rngLock);
        id = rng();
    }
    char idText[40];
    std::snprintf(idText, sizeof idText, "%016llx.%lld", static_cast<unsigned long long>(id),
                  static_cast<long long>(std::time(nullptr)));
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const std::string& h :
         {"Date: " + RfcDate(), "From: " + kv::Trim(Job.Sender), "To: " + to, "Reply-To: " + replyTo,
          "Subject: " + EncodedWord(subject), std::string("X-Priority: 1"),
          "Message-ID: <" + std::string(idText) + "@" + Domain(from) + ">"})
        headers.reset(curl_slist_append(headers.release(), h.c_str()));
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());

    std::string body;
    for (const auto& l : Job.Lines) {
        std::string line = l;
        for (char& ch : line)
            if (ch == '\r' || ch == '\n') ch = ' ';
        body += line + "\r\n";
    }
    std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(c.get()));
    curl_mimepart* text = curl_mime_addpart(mime.get());
    curl_mime_data(text, body.c_str(), CURL_ZERO_TERMINATED);
    curl_mime_type(text, "text/plain; charset=UTF-8");
    curl_mime_encoder(text, "quoted-printable");
    for (const auto& path : Job.Attachments) {
        if (!kv::FileExists(path)) continue;
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) continue;
        curl_mime_filename(part, kv::ExtractFileName(path).c_str());
        curl_mime_type(part, ContentTypeOf(path).c_str());
        curl_mime_encoder(part, "base64");
    }
    curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, mime.get());

    const CURLcode rc = curl_easy_perform(c.get());
    // Once the server answered the final "." with its yes, the mail is sent: a stop or a deadline
    // that ends the session after it (the transfer's end still runs the stop test, and the wait
    // for QUIT's answer) changes nothing.
    if (rc == CURLE_OK || session.delivered) return true;
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    std::string text2 = session.lastReply;
    if (text2.size() > 4 && isdigit(static_cast<unsigned char>(text2[0]))) text2 = kv::Trim(text2.substr(4));
    if (code >= 400) Error = std::to_string(code) + ":" + text2;
    else Error = kv::TransferErrorText(rc);
    return false;
}

namespace {

void NotSent(const TMailJob& Job, const std::string& Why) {
    kv::LogChannelEvent(Job.DevID, GetResString("IDS_LOG_EMAILFAIL") + " " + Why);
}

kv::TChannelQueues<TMailJob>& Mails() {
    // Never destroyed: workers may still be ending at exit.
    static auto* q = new kv::TChannelQueues<TMailJob>(
        "email-send",
        [](kv::TChannelQueues<TMailJob>::Worker& w) {
            TMailJob job;
            while (w.Next(job)) {
                std::string error;
                if (SendMailNow(job, [&w] { return w.Stopped() || w.Late(); }, error, w.LeftMs())) continue;
                // Cut off at its deadline (late) or by the close (not sent), whatever the server
                // was doing then.
                const std::string cut = w.CutOff();
                NotSent(job, cut.empty() ? error : GetResString(cut));
            }
        },
        [](const TMailJob& job, const std::string& why) { NotSent(job, GetResString(why)); });
    return *q;
}

// One queue per server: the same host and port, whatever the letter case of the host.
std::string ServerKey(const TMailServer& S) { return kv::LowerCase(S.Host) + ":" + std::to_string(S.Port); }

}  // namespace

bool TEmailSend_Thread::Queue(TMailJob Job) {
    const std::string key = ServerKey(Job.Server);
    return Mails().Add(key, std::move(Job));
}

kv::TChannelQueueOptions& TEmailSend_Thread::QueueOptions() { return Mails().Options(); }

size_t TEmailSend_Thread::ActiveServers() { return Mails().ActivePeers(); }
