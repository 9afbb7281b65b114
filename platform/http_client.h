#pragma once
// HTTP(S) requests on libcurl. One easy handle per call, so one HttpClient may be used from
// several threads at once. Certificate checks stay on. Time-outs and the body cap are settable
// so tests can shorten them; the defaults are production values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kv {

struct HttpResult {
    bool ok = false;          // transfer completed (any HTTP status)
    int curlCode = 0;         // CURLcode
    long httpStatus = 0;      // 0 when no response
    std::string body;
    std::string contentType;
    std::string error;        // readable cause when !ok, or "body too large"
};

struct HttpFormPart {
    std::string name;
    std::string value;        // data, or the file's content when fileName is set
    std::string fileName;     // set => sent as a file part
    std::string contentType;  // optional
};

struct HttpOptions {
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 20000;
    size_t maxBodyBytes = 16 * 1024 * 1024;
    bool followRedirects = true;
    std::string userAgent = "Mozilla/4.0 (compatible; Korvelin2)";
    // Extra trusted certificate authority (PEM file) for private servers; checks stay on.
    std::string caInfoFile;
};

class HttpClient {
public:
    HttpClient() = default;
    explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}

    HttpOptions& Options() { return options_; }
    const HttpOptions& Options() const { return options_; }

    // Basic authentication for the following requests (empty user = none). Never logged.
    void SetBasicAuth(const std::string& user, const std::string& password);
    // Extra request headers "Name: value".
    void SetHeader(const std::string& name, const std::string& value);
    void ClearHeaders();

    HttpResult Get(const std::string& url) const;
    HttpResult Post(const std::string& url, const std::string& body,
                    const std::string& contentType = "application/x-www-form-urlencoded") const;
    HttpResult PostMultipart(const std::string& url, const std::vector<HttpFormPart>& parts) const;

    // The curl library initialisation; done once per process by the first request, may be called
    // earlier from the main thread.
    static void GlobalInit();

private:
    HttpResult Perform(const std::string& url, const std::string* body, const std::string* contentType,
                       const std::vector<HttpFormPart>* parts) const;
    HttpOptions options_;
    std::string user_;
    std::string password_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace kv
