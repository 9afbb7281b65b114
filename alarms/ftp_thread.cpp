#include "alarms/ftp_thread.h"

#include <curl/curl.h>

#include <cstdio>

#include "alarms/alarm_channel_texts.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "platform/http_client.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

std::mutex gHookLock;
std::function<void(const std::string&)> gOnUploaded;

void Notify(const std::string& path) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> g(gHookLock);
        fn = gOnUploaded;
    }
    if (fn) fn(path);
}

struct Ctx {
    const std::function<bool()>* stopped;
    std::string lastReply;
};

int KeepReplies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type == CURLINFO_HEADER_IN && size > 0) {
        std::string line(data, std::min<size_t>(size, 512));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) static_cast<Ctx*>(user)->lastReply = line;
    }
    return 0;
}

int StopProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* c = static_cast<Ctx*>(user);
    return (c->stopped && *c->stopped && (*c->stopped)()) ? 1 : 0;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string Encode(const std::string& s) { return URLEncode(s, false); }

void Setup(CURL* c, const TFtpTarget& t, Ctx& ctx) {
    const TFtpOptions o = FtpOptions();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERNAME, t.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, t.Password.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.ConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_FTP_RESPONSE_TIMEOUT, o.LowSpeedTimeSec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.LowSpeedTimeSec);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, KeepReplies);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    if (t.Passive) {
        curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
        curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L);
    }
}

std::string BaseUrl(const TFtpTarget& t, const std::string& path) {
    return "ftp://" + t.Host + ":" + std::to_string(t.Port) + path;
}

std::string ReplyError(CURL* c, CURLcode rc, const Ctx& ctx) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    std::string text = ctx.lastReply;
    if (text.size() > 4 && isdigit(static_cast<unsigned char>(text[0]))) text = kv::Trim(text.substr(4));
    if (code >= 400) return std::to_string(code) + ":" + text;
    return std::string("0:") + curl_easy_strerror(rc);
}

}  // namespace

TFtpOptions& FtpOptions() {
    static TFtpOptions o;
    return o;
}

bool TFtpRunState::Offer(const std::vector<TFtpFile>& Files, bool Finish) {
    std::lock_guard<std::mutex> g(Lock);
    if (!Accepting) return false;
    for (const auto& f : Files) Queue.push_back(f);
    if (Finish) FinishWhenEmpty = true;
    return true;
}

bool FtpBaseUrlPath(const std::string& Base, std::string& Path) {
    const std::string b = kv::Trim(Base);
    if (kv::HasControlChars(b)) return false;
    Path = "/";
    if (!b.empty() && b[0] == '/') Path += "%2F";
    for (const auto& seg : kv::Split(b, '/')) {
        if (seg.empty()) continue;
        Path += Encode(seg) + "/";
    }
    return true;
}

std::string FtpProbe(const TFtpTarget& Target, const std::function<bool()>& Stopped) {
    std::string path;
    if (kv::HasBlankOrControl(Target.Host) || Target.Host.empty()) return "0:bad host";
    if (!FtpBaseUrlPath(Target.BasePath, path)) return "0:bad folder";
    kv::HttpClient::GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) return "0:no client";
    Ctx ctx{&Stopped, {}};
    Setup(c, Target, ctx);
    const std::string url = BaseUrl(Target, path);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    const CURLcode rc = curl_easy_perform(c);
    std::string err = rc == CURLE_OK ? std::string() : ReplyError(c, rc, ctx);
    curl_easy_cleanup(c);
    return err;
}

void TFTPThread::SetOnUploaded(std::function<void(const std::string&)> Fn) {
    std::lock_guard<std::mutex> g(gHookLock);
    gOnUploaded = std::move(Fn);
}

TFTPThread::TFTPThread(TFtpTarget Target, std::shared_ptr<TFtpRunState> State, std::string DevID)
    : kv::Thread("ftp-upload"), FTarget(std::move(Target)), FState(std::move(State)), FDevID(std::move(DevID)) {}

TFTPThread::~TFTPThread() {
    Terminate();
    WaitFor(kv::kInfinite);
}

void TFTPThread::Execute() {
    const std::function<bool()> stopped = [this] { return Terminated(); };
    auto endRun = [this] {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Accepting = false;
        FState->Queue.clear();
    };
    std::string base;
    if (!FtpBaseUrlPath(FTarget.BasePath, base)) {
        endRun();
        return;
    }
    kv::HttpClient::GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) {
        endRun();
        return;
    }
    Ctx ctx{&stopped, {}};
    Setup(c, FTarget, ctx);
    // Log in and change into the base: a missing base ends the run (it is not created).
    curl_easy_setopt(c, CURLOPT_URL, BaseUrl(FTarget, base).c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_FTPFAIL") + " " + ReplyError(c, rc, ctx));
        curl_easy_cleanup(c);
        endRun();
        Notify("");
        return;
    }
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    while (!Terminated()) {
        TFtpFile f;
        {
            std::lock_guard<std::mutex> g(FState->Lock);
            if (FState->Queue.empty()) {
                if (FState->FinishWhenEmpty) {
                    FState->Accepting = false;
                    break;
                }
            } else {
                f = FState->Queue.front();
                FState->Queue.pop_front();
            }
        }
        if (f.LocalPath.empty()) {
            Sleep(FtpOptions().IdleWaitMs);
            continue;
        }
        FILE* fp = std::fopen(f.LocalPath.c_str(), "rb");
        if (!fp) continue;   // a missing file is skipped
        const std::string name = kv::ExtractFileName(f.LocalPath);
        const std::string url = BaseUrl(FTarget, base + Encode(f.RemoteFolder) + "/" + Encode(name));
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_READDATA, fp);
        rc = curl_easy_perform(c);
        std::fclose(fp);
        if (rc == CURLE_OK) {
            Notify(f.RemoteFolder + "/" + name);
        } else {
            kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_FTPFAIL") + " " + name + " " + ReplyError(c, rc, ctx));
            // A connection that is gone ends the run; a refused file does not.
            if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT || rc == CURLE_ABORTED_BY_CALLBACK ||
                rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
                endRun();
                break;
            }
        }
    }
    curl_easy_cleanup(c);
    endRun();
}
