/*
 * Talks HTTP to the dynamic DNS service. A background thread re-sends a refresh request on a fixed
 * period and reports its state to a window through posted messages, while two free functions send
 * the one-off ID registration and password change requests. Every request goes through Get, which
 * uses libcurl with a cap on the reply size and an abort hook tied to the thread's stop flag.
 * Start launches the loop; Stop, also run by the destructor, sets the flag under the lock, wakes
 * the wait and joins. Each thread takes a new generation number from a process-wide counter so its
 * messages can be told apart from an earlier thread's.
 */
#include "online/ddns/ddns_thread.h"

#include "core/messages_ids.h"
#include "core/tools_net.h"
#include "platform/http_client.h"

#include <curl/curl.h>

namespace kv {

namespace {
// Process-wide counter behind each thread's generation. The pre-increment makes the first thread
// 1, so a DdnsState left at its default 0 never matches a live thread.
std::atomic<uint64_t> gGeneration{0};

// libcurl write callback that appends each chunk to the std::string set as WRITEDATA. Returning 0,
// which differs from size * n, makes libcurl fail the transfer. A reply that would grow past
// 512000 bytes therefore ends as a failed request, not a truncated success.
size_t Collect(char* p, size_t size, size_t n, void* user)
{
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * n > 512000) return 0;
    body->append(p, size * n);
    return size * n;
}

// libcurl progress callback. A non-zero return aborts the transfer, so setting the stop flag ends
// a running request at the next progress call. With no flag, as the free functions call Get, it
// always lets the transfer go on.
int Abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop && stop->load() ? 1 : 0;
}

// GET with the reading the service expects: an error status or no reply is a failure. A set
// `stop` cuts a running request short, so stopping never waits for a slow service.
bool Get(const std::string& url, long timeoutMs, std::string& body, const std::atomic<bool>* stop = nullptr)
{
    HttpClient::GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) return false;
    body.clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which is required when requests
    // run on a worker thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // FAILONERROR turns an HTTP status of 400 or above into a CURLcode error, so Get reports it as
    // a failure.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // No redirects and plain http only, so the request goes exactly to the built URL.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Progress callbacks are off by default and must be enabled for Abort to run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Abort);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return false;
    // Cuts the reply at its first NUL byte, if there is one; callers only ever see the text before
    // it.
    body = body.substr(0, body.find('\0'));
    return true;
}

// Leaves out the port when it is the scheme's default: HostPort("a.b", 80, 80) gives "a.b", and
// HostPort("a.b", 8080, 80) gives "a.b:8080".
std::string HostPort(const std::string& host, uint16_t port, uint16_t plainPort)
{
    return port == plainPort ? host : host + ":" + std::to_string(port);
}
}  // namespace

// Unreserved and sub-delimiter characters pass unchanged. Every other byte, including each byte of
// a multibyte UTF-8 sequence, becomes %XX in uppercase hex, so "a b&c" becomes "a%20b%26c".
// Iterating as unsigned char keeps bytes above 0x7F valid input for isalnum.
std::string DdnsQueryValue(const std::string& value)
{
    static const std::string keep = "-._~!$'()*,;:@/";
    std::string out;
    for (unsigned char c : value) {
        if (isalnum(c) || keep.find(char(c)) != std::string::npos) {
            out += char(c);
        } else {
            // Room for "%XX" plus the terminating NUL.
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

TDDNSThread::TDDNSThread(int webPort, DdnsEndpoints endpoints)
    : FWebPort(webPort), FEnd(endpoints), FGeneration(++gGeneration)
{
}

TDDNSThread::~TDDNSThread() { Stop(); }

// Uses the address given by SetLanIp, else the WAN address at the moment of each call, so every
// refresh carries the current address.
std::string TDDNSThread::RefreshUrl() const
{
    // The web port is kept but the service has always been told 82.
    const std::string lan = FLanIpSet ? FLanIp : TTools_Net::GetWanIp();
    return "http://" + FHost + ":" + std::to_string(FEnd.refreshPort) + "/api/userip.asp?username=" +
           DdnsQueryValue(FUser) + "&userpwd=" + DdnsQueryValue(FPassword) +
           "&vertype=918&language=1&dtype=0&tcpport=82&lanip=" + lan + "&cmdport=0&rtspport=0&dataport=0";
}

void TDDNSThread::Start()
{
    // Cleared before the thread starts so that a Stop from an earlier run does not end the new
    // loop at once.
    FStop = false;
    FThread = std::thread([this] { Loop(); });
}

void TDDNSThread::Stop()
{
    {
        // Setting the flag under the lock the wait holds means the loop either sees it in its
        // predicate before sleeping or is already waiting when notify_all arrives. The wakeup is
        // never lost.
        std::lock_guard<std::mutex> g(FLock);
        FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TDDNSThread::Loop()
{
    (void)FWebPort;
    // Tracks the last outcome. State 0 is posted before each attempt while unregistered, state 1
    // only on the change to registered, and state 2 on every failure unless stopping.
    bool registered = false;
    // Each message carries a fresh DdnsState stamped with this thread's generation; the state also
    // travels in wParam.
    auto post = [this](int state, const std::string& key) {
        auto s = std::make_shared<DdnsState>();
        s->state = state;
        s->key = key;
        s->generation = FGeneration;
        PostMessage(FWindow, WM_DDNS_STATE, state, 0, s);
    };
    while (!FStop) {
        if (FEnabled) {
            if (!registered) post(0, "IDS_REGING");
            std::string body;
            if (Get(RefreshUrl(), FEnd.timeoutMs, body, &FStop)) {
                if (!registered) post(1, "");
                registered = true;
            } else {
                registered = false;
                // A failure caused by Stop aborting the request is not reported.
                if (!FStop) post(2, "IDS_ERR_CONNECTSERVER");
            }
        }
        std::unique_lock<std::mutex> lk(FLock);
        // Sleeps stepMs * steps (500 * 361 = 180500 ms by default), multiplied in 64 bits, or
        // until Stop. With FEnabled false the loop only sleeps.
        FWake.wait_for(lk, std::chrono::milliseconds(int64_t(FEnd.stepMs) * FEnd.steps), [this] { return FStop.load(); });
    }
}

// Only a failed request is retried, at most three times. The first byte of the reply decides the
// result: '1' gives 1, '0' gives 0 with key set to the rest, and anything else gives -2.
int DdnsRegisterId(const std::string& host, uint16_t port, const std::string& id, const std::string& password,
                   const std::string& email, int dnsType, std::string& key, long timeoutMs)
{
    const std::string url = "http://" + HostPort(host, port, 80) + "/api/adddevidnoauth.asp?Id=" + DdnsQueryValue(id) +
                            "&Pwd=" + DdnsQueryValue(password) + "&Name=&IdCard=&Sex=&Eml=" + DdnsQueryValue(email) +
                            "&VerType=0&Owner=Marvex&DnsType=" + std::to_string(dnsType);
    std::string body;
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) ok = Get(url, timeoutMs, body);
    if (!ok || body.empty()) return -1;
    if (body[0] == '1') return 1;
    if (body[0] == '0') {
        key = body.substr(1);
        return 0;
    }
    return -2;
}

int DdnsChangePassword(const std::string& host, uint16_t port, const std::string& id, int verType,
                       const std::string& newPassword, const std::string& oldPassword, std::string& key,
                       std::string& whole, long timeoutMs)
{
    // For verType 57 the account sent is the id with a fixed prefix; otherwise it is the id as
    // given.
    const std::string account = verType == 57 ? "Plorvane_" + id : id;
    const std::string url = "http://" + HostPort(host, port, 80) + "/ChangePwd.asp?Id=" + DdnsQueryValue(account) +
                            "&Pwd=" + DdnsQueryValue(newPassword) + "&OldPwd=" + DdnsQueryValue(oldPassword);
    std::string body;
    // A reply of 100 bytes or more is rejected as -1 before it is read. After that, any first byte
    // other than '1' counts as a refusal.
    if (!Get(url, timeoutMs, body) || body.empty() || body.size() >= 100) return -1;
    if (body[0] == '1') return 1;
    key = body.substr(1);
    whole = body;
    return 0;
}

}  // namespace kv
