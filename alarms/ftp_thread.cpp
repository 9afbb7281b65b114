#include "alarms/ftp_thread.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <strings.h>

#include <cstdio>
#include <mutex>

#include "alarms/alarm_channel_texts.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "platform/http_client.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

std::mutex gHookLock;
std::function<void(const TFtpFile&, bool)> gOnDone;

void Notify(const TFtpFile& File, bool Uploaded) {
    std::function<void(const TFtpFile&, bool)> fn;
    {
        std::lock_guard<std::mutex> g(gHookLock);
        fn = gOnDone;
    }
    if (fn) fn(File, Uploaded);
}

// One line per file that did not reach the server, in its device's log, naming it with its
// alarm's folder: every alarm's pictures are 001.jpg, 002.jpg...
void NotUploaded(const TFtpFile& File, const std::string& Why) {
    const std::string name = kv::ExtractFileName(File.LocalPath);
    kv::LogChannelEvent(File.DevID, GetResString("IDS_LOG_FTPFAIL") + " " +
                                        (File.RemoteFolder.empty() ? name : File.RemoteFolder + "/" + name) + " " + Why);
    Notify(File, false);
}

struct Ctx {
    const std::function<bool()>* stopped;
    std::string lastReply;
    bool storSent = false;   // the upload's STOR went out: its final reply says whether the file arrived
    bool stored = false;     // that reply was positive: the file is the server's now
};

// The server's reply lines; of the client's own lines (which carry PASS) only STOR is noted.
int KeepReplies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* c = static_cast<Ctx*>(user);
    if (type == CURLINFO_HEADER_IN && size > 0) {
        std::string line(data, std::min<size_t>(size, 512));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) return 0;
        c->lastReply = line;
        // "150" and the like only announce the transfer.
        if (c->storSent && line[0] != '1') {
            c->stored = line[0] == '2';
            c->storSent = false;
        }
    } else if (type == CURLINFO_HEADER_OUT && size >= 4 && strncasecmp(data, "STOR", 4) == 0) {
        c->storSent = true;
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
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.ConnectTimeoutMs.load());
    curl_easy_setopt(c, CURLOPT_FTP_RESPONSE_TIMEOUT, o.LowSpeedTimeSec.load());
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.LowSpeedTimeSec.load());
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
    return kv::TransferErrorText(rc);   // no reply of the server to quote
}

}  // namespace

TFtpOptions& FtpOptions() {
    static TFtpOptions o;
    return o;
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

namespace {

bool ConnectionLost(CURLcode rc) {
    return rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT || rc == CURLE_ABORTED_BY_CALLBACK ||
           rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
           rc == CURLE_FTP_ACCEPT_TIMEOUT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_WEIRD_SERVER_REPLY;
}

// The login of one worker, kept for the files that share it.
class FtpSession {
public:
    ~FtpSession() { Close(); }
    bool Has(const TFtpTarget& T) const { return FCurl && FTarget == T; }
    // Ends the login without waiting on the server. libcurl would send QUIT from its connection
    // cache, where neither the stop test nor the deadline reach the wait for its answer, only the
    // reply time-out does (a minute, after a file already failed on it). So QUIT is written here
    // and its answer never waited for: the control connection is shut down at once, libcurl's own
    // QUIT then fails on it and the connection just closes.
    void Close() {
        if (!FCurl) return;
        curl_socket_t control = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(FCurl, CURLINFO_ACTIVESOCKET, &control) == CURLE_OK && control != CURL_SOCKET_BAD) {
            static const char kQuit[] = "QUIT\r\n";
            (void)!::send(control, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(control, SHUT_RDWR);
        }
        curl_easy_cleanup(FCurl);
        FCurl = nullptr;
    }
    // Logs in and changes into the base folder, within MaxMs; "" or the reason.
    std::string Open(const TFtpTarget& T, const std::function<bool()>& Stopped, long MaxMs) {
        Close();
        FStopped = Stopped;
        if (T.Host.empty() || kv::HasBlankOrControl(T.Host)) return "0:bad host";
        if (!FtpBaseUrlPath(T.BasePath, FBase)) return "0:bad folder";
        kv::HttpClient::GlobalInit();
        FCurl = curl_easy_init();
        if (!FCurl) return "0:no client";
        FTarget = T;
        FCtx = Ctx{&FStopped, {}};
        Setup(FCurl, FTarget, FCtx);
        curl_easy_setopt(FCurl, CURLOPT_URL, BaseUrl(FTarget, FBase).c_str());
        curl_easy_setopt(FCurl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, MaxMs);
        const CURLcode rc = curl_easy_perform(FCurl);
        if (rc != CURLE_OK) {
            const std::string why = ReplyError(FCurl, rc, FCtx);
            Close();
            return why;
        }
        curl_easy_setopt(FCurl, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(FCurl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(FCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
        return {};
    }
    // Uploads one file within MaxMs; "" or the reason. A lost connection ends the login.
    std::string Upload(FILE* Fp, const std::string& RemoteFolder, const std::string& Name, long MaxMs) {
        const std::string url = BaseUrl(FTarget, FBase + Encode(RemoteFolder) + "/" + Encode(Name));
        curl_easy_setopt(FCurl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(FCurl, CURLOPT_READDATA, Fp);
        curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, MaxMs);
        FCtx.storSent = FCtx.stored = false;
        const CURLcode rc = curl_easy_perform(FCurl);
        if (rc == CURLE_OK) return {};
        // The server confirmed the file: uploaded, even when a stop or the deadline came right
        // after (the transfer's end still runs the stop test).
        const std::string why = FCtx.stored ? std::string() : ReplyError(FCurl, rc, FCtx);
        if (ConnectionLost(rc)) Close();
        return why;
    }

private:
    CURL* FCurl = nullptr;
    TFtpTarget FTarget;
    std::string FBase;
    std::function<bool()> FStopped;
    Ctx FCtx{nullptr, {}};
};

void UploadWorker(kv::TChannelQueues<TFtpFile>::Worker& W) {
    // Each exchange ends at the deadline of the file in hand at the latest, or at the close.
    const std::function<bool()> stopped = [&W] { return W.Stopped() || W.Late(); };
    FtpSession session;
    TFtpFile f;
    while (W.Next(f)) {
        if (!session.Has(f.Target)) {
            const std::string why = session.Open(f.Target, stopped, W.LeftMs());
            const std::string cut = why.empty() ? std::string() : W.CutOff();
            // Only this file's time ran out (or the program closes); the files after it keep theirs.
            if (!cut.empty()) {
                NotUploaded(f, GetResString(cut));
                continue;
            }
            if (!why.empty()) {
                // The login failed: every queued file of the same login would meet the same server.
                NotUploaded(f, why);
                for (const TFtpFile& same : W.TakeIf([&](const TFtpFile& x) { return x.Target == f.Target; }))
                    NotUploaded(same, why);
                continue;
            }
        }
        FILE* fp = std::fopen(f.LocalPath.c_str(), "rb");
        if (!fp) {
            NotUploaded(f, GetResString("IDS_LOG_FILEMISSING"));
            continue;
        }
        const std::string name = kv::ExtractFileName(f.LocalPath);
        const std::string why = session.Upload(fp, f.RemoteFolder, name, W.LeftMs());
        std::fclose(fp);
        const std::string cut = W.CutOff();
        if (why.empty()) Notify(f, true);
        else NotUploaded(f, cut.empty() ? why : GetResString(cut));
    }
}

kv::TChannelQueues<TFtpFile>& Uploads() {
    // Never destroyed: workers may still be ending at exit.
    static auto* q = new kv::TChannelQueues<TFtpFile>(
        "ftp-upload", UploadWorker, [](const TFtpFile& f, const std::string& why) { NotUploaded(f, GetResString(why)); });
    return *q;
}

}  // namespace

bool TFTPThread::AddFile(TFtpFile File) {
    const std::string key = kv::LowerCase(File.Target.Host) + ":" + std::to_string(File.Target.Port);
    return Uploads().Add(key, std::move(File));
}

void TFTPThread::SetOnDone(std::function<void(const TFtpFile&, bool)> Fn) {
    std::lock_guard<std::mutex> g(gHookLock);
    gOnDone = std::move(Fn);
}

kv::TChannelQueueOptions& TFTPThread::QueueOptions() { return Uploads().Options(); }

size_t TFTPThread::ActiveServers() { return Uploads().ActivePeers(); }
