// The built-in web server: libmicrohttpd in its polling mode underneath (a few threads serve every
// connection), our request model, path containment inside the web root, limits on connections,
// headers, bodies and time, and active pages run through our page engine. Qt-free: handlers run
// on the server's polling threads and must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace kv {

struct WebLimits {
    // Connections are served by a few polling threads, so a connection costs memory, not a
    // thread: the cap is high and each address gets a share of it.
    unsigned maxConnections = 1024;
    unsigned perAddress = 32;
    unsigned threads = 4;
    unsigned idleSeconds = 15;          // a stalled send or upload
    unsigned headMs = 5000;             // a whole request head, from connect or the end of the previous request
    unsigned bodyMs = 30000;            // a whole POST body
    unsigned sweepMs = 200;             // how often the deadlines are checked
    size_t headerMemory = 32 * 1024;    // request line and headers; beyond it 414/431
    unsigned maxHeaders = 100;
    size_t maxBody = 1 << 20;           // POST to active pages only
    int maxStreams = 8;
    size_t maxPageOutput = 1024000;
};

// One admitted recording stream; the server's count of streams goes down when it is freed.
class StreamSlot {
public:
    explicit StreamSlot(std::atomic<int>& count) : count_(count) {}
    ~StreamSlot() { count_.fetch_sub(1); }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    std::atomic<int>& count_;
};

struct WebRequest {
    std::string method;                 // GET, POST, HEAD
    std::string document;               // decoded path
    std::string rawQuery;               // after "?", as sent
    std::string body;                   // POST body as sent
    std::string clientAddr;
    std::map<std::string, std::string> headers;                 // names in lower case
    std::vector<std::pair<std::string, std::string>> params;    // query, then form; decoded
    bool hasUser = false;               // Basic authentication with a user name
    std::string user, password;

    // The first parameter of that name (ignoring case); "" when absent.
    std::string Param(const std::string& name) const;
    std::string Header(const std::string& lowerName) const;
};

// A response body produced piece by piece (the recording stream). Read answers the bytes put into
// buf, 0 at the end, -1 on an error.
class WebStream {
public:
    virtual ~WebStream() = default;
    virtual long Read(uint8_t* buf, size_t max) = 0;
};

struct WebResponse {
    int status = 200;
    std::string contentType;            // empty: no Content-Type header
    std::string body;
    std::string filePath;               // when set: send this (already checked) file
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<WebStream> stream;  // when set: a stream without length, connection closes
    std::unique_ptr<StreamSlot> slot;   // held until the stream is freed
    bool dropConnection = false;        // end the request without a response
};

// A request as the HTTP layer hands it over, before our model reads it.
struct WebRequestHead {
    std::string method;
    std::string url;                    // the path as sent, without the query
    std::vector<std::pair<std::string, std::string>> headers;                  // every field, in order
    std::vector<std::pair<std::string, std::optional<std::string>>> args;     // the query's arguments
};

// Answers for the page engine's result 2 and "/:Data": may this canonical path be sent?
using PathFilter = std::function<bool(const std::string& canonicalPath)>;

}  // namespace kv

class TAspWebServer {
public:
    using GetRequestEvent = std::function<void(TAspWebServer&, const kv::WebRequest&, kv::WebResponse&)>;

    TAspWebServer(GetRequestEvent onGet, int port, const std::string& root, kv::WebLimits limits = {});
    ~TAspWebServer();
    TAspWebServer(const TAspWebServer&) = delete;
    TAspWebServer& operator=(const TAspWebServer&) = delete;

    // Status: "IDS_WEBSERVER_OK", or "IDS_WEBSERVER_FAILLISTEN" with the reason in Detail.
    bool Start(std::string& Status, std::string& Detail);
    void Stop();
    bool IsActive() const { return FDaemon != nullptr; }
    void SetPort(int Port) { FPort = Port; }
    int Port() const { return FPort; }
    uint16_t BoundPort() const { return FBoundPort; }
    void SetRoot(const std::string& Root);
    const std::string& Root() const { return FRoot; }
    void SetDefaultDocuments(const std::string& List);
    void SetVariable(const std::string& Name, const std::string& Value);
    // Folders besides the web root whose files "/:Data" and page results may send.
    void SetDataFilter(kv::PathFilter Filter);
    void SetServerPort(int Port) { FServerPortVar = Port; }
    void SetLanAddr(const std::string& Addr);
    // Rows of the recordings list for "<% for rec %>".
    using RowsFn = std::function<std::vector<std::vector<std::pair<std::string, std::string>>>()>;
    void SetRows(RowsFn Rows) { std::lock_guard<std::mutex> g(FLock); FRows = std::move(Rows); }

    // The default handling of a request: files, folders, active pages, "/:Data".
    void CommandGet(const kv::WebRequest& Request, kv::WebResponse& Response);

    static std::string ContentTypeOf(const std::string& Path);
    // Resolves a document inside the root; "" with Status 403 (outside, or the log folder) or
    // 404 (missing). Exposed for tests.
    std::string ResolveDocument(const std::string& Document, int& Status) const;
    // Canonical regular file inside the root (not the log folder) or accepted by the data filter.
    bool MaySend(const std::string& Path, std::string& Canonical) const;

    int ActiveStreams() const { return FStreams.load(); }
    // Admits one more recording stream in one step; null when the cap is reached.
    std::unique_ptr<kv::StreamSlot> AdmitStream();
    const kv::WebLimits& Limits() const { return FLimits; }
    // Connections open now (tests, benchmarks).
    size_t OpenConnections() const;

    // Called by the connection glue.
    void Dispatch(const kv::WebRequest& Request, kv::WebResponse& Response);
    // Would a request for this document read a body (an active page, also as a folder's default)?
    bool ReadsBody(const std::string& Document) const;
    struct Guard;                       // deadlines of the open connections, room for newcomers
    Guard* GuardOf() const { return FGuard.get(); }

private:
    void SendFile(const std::string& Path, const kv::WebRequest& Request, kv::WebResponse& Response);
    void RunPage(const std::string& Path, const kv::WebRequest& Request, kv::WebResponse& Response);

    GetRequestEvent FOnGet;
    int FPort;
    uint16_t FBoundPort = 0;
    std::atomic<int> FServerPortVar{-1};
    std::atomic<int> FStreams{0};
    std::unique_ptr<Guard> FGuard;
    std::string FRoot;                  // canonical
    kv::WebLimits FLimits;
    std::vector<std::string> FDefaults;
    mutable std::mutex FLock;
    std::vector<std::pair<std::string, std::string>> FVariables;
    kv::PathFilter FDataFilter;
    RowsFn FRows;
    std::string FLanAddr;               // under FLock: pages read it on the server's threads
    MHD_Daemon* FDaemon = nullptr;
};

namespace kv {
// Page texts of the server.
std::string WebErrorPage(const std::string& heading);
extern const char* const kAccessDeniedPage;
// Percent-decoding; '+' becomes a blank when plusAsBlank. False on a bad escape.
bool PercentDecode(const std::string& in, std::string& out, bool plusAsBlank);
// Parses "a=1&b=2" into pairs (decoded, '+' as blank), at most `max` pairs.
void ParseParams(const std::string& text, std::vector<std::pair<std::string, std::string>>& out, size_t max = 256);
// Component-wise: is `path` the folder `root` or below it?
bool PathInside(const std::string& root, const std::string& path);

// The body length the Content-Length fields give: -1 when there is none, -2 when the framing is
// invalid: a value that is not a decimal number, or fields (or list members) that disagree.
long long ContentLengthOf(const WebRequestHead& head);
// Whether a request head may be served, before any of its body is read: 0 when it may, else the
// status that refuses it. Only a POST to a page that reads one (readsBody) carries a body.
int CheckRequestHead(const WebRequestHead& head, bool readsBody, const WebLimits& limits);
// Our request model of a head and the body read for it; 0, or the status that refuses it.
int ReadWebRequest(const WebRequestHead& head, const std::string& body, bool readsBody, const WebLimits& limits,
                   WebRequest& out);
}  // namespace kv
