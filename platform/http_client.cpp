/*
 * Each request runs on a fresh curl easy handle that Perform configures from the options,
 * credentials and headers, then drives synchronously. Get, Post and PostMultipart differ only in
 * whether a raw body or form parts are attached. The response body streams through WriteBody into
 * the result, capped by maxBodyBytes. The curl code, the HTTP status and the cap are folded into
 * one HttpResult.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kv {
namespace {

// WriteBody's target: the result's body string and the cap it may not pass. overflow records that
// the cap, not the network, stopped the transfer.
struct Sink {
    std::string* body;
    size_t cap;
    bool overflow = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t n = size * nmemb;
    // A chunk that would cross the cap is refused whole. For example, with cap 10, 8 bytes held
    // and a chunk of 4, 12 > 10 stops the transfer and nothing of that chunk is kept.
    if (s->body->size() + n > s->cap) {
        s->overflow = true;
        return 0;  // aborts the transfer
    }
    s->body->append(ptr, n);
    return n;
}

}  // namespace

void HttpClient::GlobalInit() {
    static std::once_flag once;
    // call_once makes concurrent first requests initialise curl exactly once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void HttpClient::SetBasicAuth(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
}

// Names compare case-sensitively; a repeated name replaces the value in place, keeping the
// header's position in the list.
void HttpClient::SetHeader(const std::string& name, const std::string& value) {
    for (auto& h : headers_) {
        if (h.first == name) {
            h.second = value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

void HttpClient::ClearHeaders() { headers_.clear(); }

HttpResult HttpClient::Get(const std::string& url) const { return Perform(url, nullptr, nullptr, nullptr); }

HttpResult HttpClient::Post(const std::string& url, const std::string& body, const std::string& contentType) const {
    return Perform(url, &body, &contentType, nullptr);
}

HttpResult HttpClient::PostMultipart(const std::string& url, const std::vector<HttpFormPart>& parts) const {
    return Perform(url, nullptr, nullptr, &parts);
}

HttpResult HttpClient::Perform(const std::string& url, const std::string* body, const std::string* contentType,
                               const std::vector<HttpFormPart>* parts) const {
    GlobalInit();
    HttpResult r;
    // The deleter frees the handle on every return path below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        r.error = "cannot create request";
        r.curlCode = CURLE_FAILED_INIT;
        return r;
    }
    CURL* c = curl.get();
    // On failure curl writes its message here, so the buffer must live until curl_easy_perform
    // returns.
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink{&r.body, options_.maxBodyBytes};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which use from several threads requires.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.totalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caInfoFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caInfoFile.c_str());
    // Only http and https are allowed, both for the first URL and for any redirect target.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options_.followRedirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    }
    if (!options_.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str());
    if (!user_.empty()) {
        // Cast to long because curl_easy_setopt is variadic and reads a long for this option.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
        // Credentials go only to the host named in the URL, not to where a redirect leads.
        curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    curl_slist* headers = nullptr;
    for (const auto& h : headers_) headers = curl_slist_append(headers, (h.first + ": " + h.second).c_str());
    if (body) {
        if (contentType && !contentType->empty())
            headers = curl_slist_append(headers, ("Content-Type: " + *contentType).c_str());
        // POSTFIELDS points into body without copying it; body stays alive for the whole call
        // because the caller holds it by reference.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    curl_mime* mime = nullptr;
    if (parts) {
        mime = curl_mime_init(c);
        for (const HttpFormPart& p : *parts) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.value.data(), p.value.size());
            if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
            if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(c);
    r.curlCode = static_cast<int>(code);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.httpStatus);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.contentType = ct;
    // Checked before the curl code: a refused write makes curl report a write error, but the cap
    // is the real cause. The partial body is dropped.
    if (sink.overflow) {
        r.ok = false;
        r.error = "body too large";
        r.body.clear();
    } else if (code != CURLE_OK) {
        r.ok = false;
        r.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
    } else {
        r.ok = true;
    }
    // Freed only after the transfer, since curl reads the header list and the form during
    // curl_easy_perform.
    if (headers) curl_slist_free_all(headers);
    if (mime) curl_mime_free(mime);
    return r;
}

}  // namespace kv
