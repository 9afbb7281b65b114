/*
 * Fetches one URL with libcurl and returns its body, following redirects by hand. Each hop uses a
 * fresh easy handle driven by a multi handle and polled in short steps, so the abort flag is
 * checked between steps. Each hop is bounded by the time left before one deadline set for the
 * whole call. The Sink caps what is stored, and a cut-off body still counts as received. A
 * redirect is followed only when UrlOrigin of its target equals that of the first URL.
 */
#include "online/net_get.h"

#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace kv {

namespace {

// Accumulates the body up to cap bytes; full records that the cap was reached.
struct Sink {
    std::string data;
    size_t cap = 0;
    bool full = false;
};

size_t Write(char* p, size_t size, size_t n, void* user)
{
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    // For example, with cap 10 and 8 bytes stored, a 5-byte chunk leaves room 2. Two bytes are
    // appended, full is set, and 0 is returned, so libcurl ends the transfer with a write error
    // that NetGet treats as a complete, truncated body.
    const size_t room = s->cap - s->data.size();
    if (len >= room) {
        s->data.append(p, room);
        s->full = true;
        // A chunk that exactly fills the cap is accepted whole; the next non-empty chunk then
        // finds room 0 and ends the transfer.
        return len == room ? len : 0;   // the cap ends the transfer
    }
    s->data.append(p, len);
    return len;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

std::string UrlOrigin(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // CURLU_DEFAULT_SCHEME lets an address without a scheme parse, and an unparsable address
    // yields "".
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) return {};
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        out = Lower(std::string(scheme) + "://" + host + ":" + port);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return out;
}

bool NetGet(const std::string& url, const NetGetOptions& o, const std::atomic<bool>* abort, std::string& body)
{
    if (url.empty()) return false;
    HttpClient::GlobalInit();
    const std::string origin = UrlOrigin(url);
    if (origin.empty()) return false;
    // The deadline is fixed once for all hops; a totalMs of 0 or less still allows 1 ms rather
    // than none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(1L, o.totalMs));
    std::string target = url;
    // With maxRedirects 5, at most six requests are made; a sixth redirect in a row ends in false
    // after the loop.
    for (int hop = 0; hop <= o.maxRedirects; ++hop) {
        const long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || (abort && abort->load())) return false;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
        std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
        // New handles per hop mean no state from an earlier response carries into the next.
        if (!easy || !multi) return false;
        CURL* c = easy.get();
        Sink sink;
        sink.cap = o.maxBody;
        curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
        headers = curl_slist_append(headers, "Pragma: no-cache");
        curl_easy_setopt(c, CURLOPT_URL, target.c_str());
        curl_easy_setopt(c, CURLOPT_USERAGENT, "MyIP");
        curl_easy_setopt(c, CURLOPT_PROXY, "");   // a direct connection, whatever the environment says
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);   // followed below, same place only
        // The connect limit never exceeds what is left of the deadline.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(left, std::max(1L, o.connectMs)));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_multi_add_handle(multi.get(), c);
        int running = 1;
        bool aborted = false;
        while (running) {
            // A perform error leaves running set, which the check after the loop turns into
            // failure.
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (!running) break;
            if (abort && abort->load()) { aborted = true; break; }
            // The poll wait bounds how long an abort goes unseen, at least 1 ms.
            curl_multi_poll(multi.get(), nullptr, 0, int(std::max(1L, o.pollMs)), nullptr);
        }
        CURLcode rc = CURLE_OK;
        int queued = 0;
        // The result of the finished transfer is read from the multi handle's messages, since
        // curl_multi_perform does not return it.
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued))
            if (m->msg == CURLMSG_DONE) rc = m->data.result;
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // With following turned off, libcurl still reports where a 3xx points, which is what the
        // origin check below uses.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        const std::string next = location ? location : "";
        // The handle is detached before the unique_ptrs free it and the multi handle.
        curl_multi_remove_handle(multi.get(), c);
        curl_slist_free_all(headers);
        if (aborted || running) return false;
        // A write error counts as success only when the Sink stopped it on purpose at the cap.
        const bool transferred = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.full);
        if (!transferred || status == 0 || status >= 400) return false;
        if (status >= 300 && status < 400) {
            // A redirect without a target, or to another scheme, host or port, fails the whole
            // call rather than leaving the origin.
            if (next.empty() || UrlOrigin(next) != origin) return false;
            target = next;
            continue;
        }
        size_t nul = sink.data.find('\0');
        // Everything from the first NUL on is dropped, so the body never holds a NUL.
        if (nul != std::string::npos) sink.data.resize(nul);
        body = std::move(sink.data);
        return true;
    }
    return false;
}

}  // namespace kv
