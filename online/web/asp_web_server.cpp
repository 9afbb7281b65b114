/*
 * Serves a document folder over HTTP with libmicrohttpd and runs its .asp and .wsp pages through
 * PageEngine. OnRequest sees each request in three steps: the head alone, which CheckRequestHead
 * judges before any body is read; then the chunks of a posted body, gathered into Pending; then
 * the end, where ReadWebRequest builds the WebRequest and Dispatch fills a WebResponse that goes
 * out as a buffer, an open file or a stream. Guard runs beside the daemon with its own sweeper
 * thread and tracks each connection's phase, shutting down a connection whose head or body takes
 * too long, or the longest-waiting head once the server fills up. ResolveDocument keeps every
 * looked-up path inside the root and out of its Log folder, and FLock guards the variables, data
 * filter, rows and LAN address that pages read.
 */
#include "online/web/asp_web_server.h"

#include "core/encodings.h"
#include "online/web/page_engine.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <thread>
#include <unordered_set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace kv {

// The body of every 403 answer, for a refused data file and for a document outside the allowed
// folders.
const char* const kAccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";

std::string WebErrorPage(const std::string& heading)
{
    return "<html><head><title>Error</title></head><body><h1>" + heading + "</h1></body></html>";
}

// Names match without regard to case and the first pair wins, so with "a=1&A=2" Param("a") is "1";
// a missing name gives an empty string. Query pairs come before posted form pairs.
std::string WebRequest::Param(const std::string& name) const
{
    for (const auto& [n, v] : params)
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return v;
    return {};
}

// ReadWebRequest stores keys lower-cased, so the name passed must be lower case, e.g.
// "user-agent"; a missing field gives an empty string.
std::string WebRequest::Header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Decodes %XX escapes, and turns '+' into a blank only when plusAsBlank (query and form text, not
// the path). Returns false for a '%' without two hex digits after it, e.g. "%4" at the end or
// "%G1"; a decoded byte may be NUL, which callers check for.
bool PercentDecode(const std::string& in, std::string& out, bool plusAsBlank)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the text: for "%41" (size 3) i is 0 and 0 + 2 < 3.
            if (i + 2 >= in.size()) return false;
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            int a = hex(in[i + 1]), b = hex(in[i + 2]);
            if (a < 0 || b < 0) return false;
            out += char(a * 16 + b);
            i += 2;
        } else if (c == '+' && plusAsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// Splits on '&' and decodes each side of the first '='. Empty pieces are skipped and a piece
// without '=' gets an empty value, so "a=1&&b" gives (a,1) and (b,""). Stops once out holds max
// pairs, counting the pairs already in it.
void ParseParams(const std::string& text, std::vector<std::pair<std::string, std::string>>& out, size_t max)
{
    size_t pos = 0;
    while (pos <= text.size() && out.size() < max) {
        size_t amp = text.find('&', pos);
        std::string piece = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string n, v;
            // A piece that does not decode keeps its text as sent.
            if (!PercentDecode(piece.substr(0, eq), n, true)) n = piece.substr(0, eq);
            if (eq != std::string::npos && !PercentDecode(piece.substr(eq + 1), v, true)) v = piece.substr(eq + 1);
            out.emplace_back(n, v);
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
}

// Compares whole path components, not text, so /srv/www/x is inside /srv/www but /srv/wwwx is not;
// empty components of the root, such as a trailing '/', are skipped. Nothing is looked up on disk,
// so callers pass normalized or canonical paths.
bool PathInside(const std::string& root, const std::string& path)
{
    fs::path r(root), p(path);
    auto ri = r.begin(), pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

namespace {

bool SameName(const std::string& a, const char* b)
{
    return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

std::string TrimBlanks(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Returns -1 when no Content-Length field is present, and -2 when a member is not 1 to 18 digits
// or when members disagree across fields or lists; otherwise the agreed length. "5, 5" gives 5,
// while "5, 6" and "-1" give -2. The 18-digit limit keeps stoll within the long long range.
long long ContentLengthOf(const WebRequestHead& head)
{
    long long length = -1;
    for (const auto& [name, value] : head.headers) {
        if (!SameName(name, "content-length")) continue;
        // A field may also carry a list of equal values ("5, 5"): every member must agree.
        size_t pos = 0;
        for (;;) {
            const size_t comma = value.find(',', pos);
            const std::string member = TrimBlanks(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (member.empty() || member.size() > 18 || member.find_first_not_of("0123456789") != std::string::npos)
                return -2;
            const long long n = std::stoll(member);
            if (length >= 0 && n != length) return -2;
            length = n;
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    return length;
}

// Returns 0 to go on, or the status to refuse with. Any method but GET, POST and HEAD gets 501,
// and a chunked POST gets 411.
int CheckRequestHead(const WebRequestHead& head, bool readsBody, const WebLimits& limits)
{
    const std::string& m = head.method;
    if (m != "GET" && m != "POST" && m != "HEAD") return 501;
    bool chunked = false;
    for (const auto& [name, value] : head.headers)
        if (SameName(name, "transfer-encoding")) chunked = true;
    // Fields that disagree on the body's length leave its end unknown: the request cannot be
    // read safely, whatever it asks for (RFC 9112, 6.3).
    const long long length = ContentLengthOf(head);
    if (length == -2) return 400;
    if (m != "POST") {
        // Nothing but a posted form carries a body here; one is never read.
        return chunked || length > 0 ? 400 : 0;
    }
    if (chunked) return 411;
    // Only an active page reads what is posted; anything else is refused before a byte of the
    // body is read, and the connection closes after the answer.
    if (!readsBody) return 405;
    // A POST without Content-Length (length -1) passes here; OnRequest still stops storing its
    // body at maxBody.
    if (length > 0 && static_cast<unsigned long long>(length) > limits.maxBody) return 413;
    return 0;
}

// Builds the request from the head and the body that OnRequest gathered. Returns 400 for a path
// that does not decode, holds NUL or '\', or does not start with '/'; 431 for more header fields
// than maxHeaders; 0 otherwise.
int ReadWebRequest(const WebRequestHead& head, const std::string& body, bool readsBody, const WebLimits& limits,
                   WebRequest& out)
{
    out = WebRequest{};
    out.method = head.method;
    if (!PercentDecode(head.url, out.document, false) || out.document.find('\0') != std::string::npos ||
        out.document.find('\\') != std::string::npos || out.document.empty() || out.document[0] != '/')
        return 400;
    if (head.headers.size() > limits.maxHeaders) return 431;
    for (const auto& [n, v] : head.headers) {
        std::string ln = n;
        std::transform(ln.begin(), ln.end(), ln.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        out.headers.emplace(ln, v);
    }
    // The query is rebuilt from the raw arguments, which KeepRaw leaves escaped, and is decoded
    // once by ParseParams. An argument without '=' stays without one, so rawQuery is the text the
    // page gets as QUERY_STRING.
    for (const auto& [n, v] : head.args) {
        if (!out.rawQuery.empty()) out.rawQuery += '&';
        out.rawQuery += n;
        if (v) out.rawQuery += "=" + *v;
    }
    ParseParams(out.rawQuery, out.params);
    if (head.method == "POST" && readsBody) {
        out.body = body;
        const std::string ct = out.Header("content-type");
        // Form fields come after the query's, so Param finds a query value first; the body itself
        // is kept raw for the page either way.
        if (strncasecmp(ct.c_str(), "application/x-www-form-urlencoded", 33) == 0) ParseParams(out.body, out.params);
    }
    const std::string auth = out.Header("authorization");
    // The decoded text is "user:password": everything after the first ':' is the password, and an
    // empty user leaves hasUser false.
    if (auth.size() > 6 && strncasecmp(auth.c_str(), "Basic ", 6) == 0) {
        const std::string dec = DecodeBase64(auth.substr(6));
        const size_t colon = dec.find(':');
        const std::string user = dec.substr(0, colon);
        if (!user.empty()) {
            out.hasUser = true;
            out.user = user;
            out.password = colon == std::string::npos ? std::string() : dec.substr(colon + 1);
        }
    }
    return 0;
}

}  // namespace kv

// --- the connections' deadlines and fair shares -----------------------------------------------

// libmicrohttpd bounds only the time a connection stays silent. A client that sends a byte now and
// then, or that only holds its connection, would keep its place for ever: the guard gives a whole
// request head (and a POST body) a total deadline, and when the server fills up it closes the
// connection that has waited longest for a head, so a crowd of silent connections, from however
// many addresses, never locks a working client out. It cuts a connection by shutting its socket down; the polling thread
// then sees the end and closes it the usual way.
struct TAspWebServer::Guard {
    // Head means waiting for a request head (headMs applies), Body means reading a posted body
    // (bodyMs), and Reply means being answered, with no deadline.
    enum class Phase { Head, Body, Reply };
    struct Conn {
        int fd = -1;
        uint32_t addr = 0;
        std::chrono::steady_clock::time_point since;
        Phase phase = Phase::Head;
        bool cut = false;
        // Points back at its own node so Remove erases in constant time; list nodes never move, so
        // the Conn* given to libmicrohttpd stays valid until Remove.
        std::list<Conn>::iterator self;
    };

    // The sweeper wakes every sweepMs (at least 10 ms), or when stop is set, and cuts overdue
    // connections under the same lock as Add and Remove.
    explicit Guard(const kv::WebLimits& l) : lim(l)
    {
        sweeper = std::thread([this] {
            std::unique_lock<std::mutex> lk(mu);
            while (!stop) {
                cv.wait_for(lk, std::chrono::milliseconds(std::max(10u, lim.sweepMs)));
                if (!stop) SweepLocked();
            }
        });
    }
    ~Guard()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            stop = true;
        }
        cv.notify_all();
        sweeper.join();
    }

    // Starts each new connection in Head, with its deadline counted from now. Once the count
    // reaches Reserve, the oldest connection waiting for a head is cut, and that may be the new
    // one.
    Conn* Add(int fd, uint32_t addr)
    {
        std::lock_guard<std::mutex> g(mu);
        conns.push_back(Conn{});
        Conn& c = conns.back();
        c.fd = fd;
        c.addr = addr;
        c.since = std::chrono::steady_clock::now();
        c.self = std::prev(conns.end());
        live.insert(&c);
        // Example: maxConnections 64 keeps 8 places free, so from 56 open connections on, each
        // newcomer costs the oldest waiting connection its place.
        if (conns.size() >= Reserve()) EvictLocked();
        return &c;
    }
    // Called before libmicrohttpd closes the socket, so a cut never reaches a reused descriptor.
    void Remove(Conn* c)
    {
        std::lock_guard<std::mutex> g(mu);
        live.erase(c);
        conns.erase(c->self);
    }
    // Each phase change restarts the deadline, so headMs counts from the end of the last request
    // and bodyMs from the arrival of the head.
    void SetPhase(Conn* c, Phase p)
    {
        if (!c) return;
        std::lock_guard<std::mutex> g(mu);
        if (!live.count(c)) return;   // the end of a request may be told after its connection closed
        c->phase = p;
        c->since = std::chrono::steady_clock::now();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return conns.size();
    }

private:
    // Room kept free for newcomers.
    size_t Reserve() const { return lim.maxConnections - std::max(1u, lim.maxConnections / 8); }

    // shutdown only ends the socket's traffic and leaves the descriptor for libmicrohttpd to
    // close; the cut flag keeps a connection from being cut twice or picked again by EvictLocked.
    void Cut(Conn& c)
    {
        if (c.cut) return;
        c.cut = true;
        shutdown(c.fd, SHUT_RDWR);
    }

    // Called with mu held. A connection in Reply is never cut here, however long its answer takes.
    void SweepLocked()
    {
        const auto now = std::chrono::steady_clock::now();
        for (auto& c : conns) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since).count();
            if ((c.phase == Phase::Head && ms > long(lim.headMs)) || (c.phase == Phase::Body && ms > long(lim.bodyMs)))
                Cut(c);
        }
    }

    void EvictLocked()
    {
        // The connection that has waited longest for a head goes: a client at work sends its next
        // request at once, so it is never the one, while held connections grow old.
        Conn* oldest = nullptr;
        // Only uncut connections in Head count, so when every connection is reading a body or
        // being answered, nothing is cut and libmicrohttpd's own limit decides.
        for (auto& c : conns)
            if (!c.cut && c.phase == Phase::Head && (!oldest || c.since < oldest->since)) oldest = &c;
        if (oldest) Cut(*oldest);
    }

    kv::WebLimits lim;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::list<Conn> conns;    // oldest first
    // Holds the same connections as conns, keyed by address, so SetPhase can tell a live Conn*
    // from one already removed.
    std::unordered_set<Conn*> live;
    std::thread sweeper;
};

namespace {

using kv::WebRequest;
using kv::WebResponse;

// Built once on first use as a function-local static, then read by every request thread. Without
// /etc/mime.types only the built-in entries exist.
const std::map<std::string, std::string>& MimeTable()
{
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        // The system's table first; our built-in entries win on a conflict.
        std::ifstream f("/etc/mime.types");
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ls(line);
            std::string type, ext;
            // Each line is a type followed by its extensions; a later line naming the same
            // extension replaces the earlier one.
            ls >> type;
            while (ls >> ext) t[ext] = type;
        }
        const char* builtIn[][2] = {
            {"htm", "text/html"}, {"html", "text/html"}, {"txt", "text/plain"}, {"css", "text/css"},
            {"js", "text/javascript"}, {"xml", "application/xml"}, {"json", "application/json"},
            {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"png", "image/png"},
            {"bmp", "image/bmp"}, {"ico", "image/vnd.microsoft.icon"}, {"avi", "video/x-msvideo"},
            {"mp4", "video/mp4"}, {"zip", "application/zip"}, {"cab", "application/vnd.ms-cab-compressed"},
            {"wml", "text/vnd.wap.wml"}, {"wmls", "text/vnd.wap.wmlscript"},
            {"wmlc", "application/vnd.wap.wmlc"}, {"wbmp", "image/vnd.wap.wbmp"},
            {"asp", "text/html"}, {"wsp", "text/vnd.wap.wml"}};
        for (auto& e : builtIn) t[e[0]] = e[1];
        return t;
    }();
    return table;
}

// The last extension, without its dot and lower-cased: "Page.ASP" gives "asp", and a name without
// an extension gives "".
std::string LowerExt(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

bool IsActivePage(const std::string& path)
{
    std::string e = LowerExt(path);
    return e == "asp" || e == "wsp";
}

// The effective user's name for LOGON_USER; empty when the lookup fails or the name is longer than
// 14 characters.
std::string LoginName()
{
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res) return {};
    std::string n = res->pw_name;
    return n.size() > 14 ? std::string() : n;
}

// --- libmicrohttpd glue ----------------------------------------------------------------------

struct Pending {
    // Per-request state kept in libmicrohttpd's request pointer from the head until OnCompleted
    // deletes it: the stored body, whether more than maxBody came, whether this POST reads its
    // body, and the connection's Guard entry (null when there is none).
    std::string body;
    bool tooLarge = false;
    bool readsBody = false;
    TAspWebServer::Guard::Conn* conn = nullptr;
};

// The Guard entry that OnConnection stored as the socket's context; null when no descriptor could
// be recorded.
TAspWebServer::Guard::Conn* ConnOf(MHD_Connection* c)
{
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<TAspWebServer::Guard::Conn*>(ci->socket_context) : nullptr;
}

// Registers each socket with the guard when it opens and stores the entry as the socket's context;
// when libmicrohttpd reports the close, the entry is removed. Only IPv4 addresses are recorded,
// and others stay 0.
void OnConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code)
{
    auto* guard = static_cast<TAspWebServer::Guard*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* ca = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        uint32_t addr = 0;
        if (ca && ca->client_addr && ca->client_addr->sa_family == AF_INET)
            addr = ntohl(reinterpret_cast<const sockaddr_in*>(ca->client_addr)->sin_addr.s_addr);
        *socketContext = fd ? guard->Add(fd->connect_fd, addr) : nullptr;
    } else if (*socketContext) {
        guard->Remove(static_cast<TAspWebServer::Guard::Conn*>(*socketContext));
        *socketContext = nullptr;
    }
}

// Returning the full length tells libmicrohttpd the text is unchanged, so the URL and arguments
// reach ReadWebRequest still escaped.
size_t KeepRaw(void*, struct MHD_Connection*, char* s)
{
    // Paths and parameters arrive as sent; we decode them ourselves (and refuse NUL).
    return strlen(s);
}

// MUST_COPY makes libmicrohttpd keep its own copy, so body may be a temporary; the local reference
// is released once the response is queued.
MHD_Result Queue(MHD_Connection* c, int status, const std::string& body, const std::string& type = "text/html")
{
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), (void*)body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!type.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    MHD_Result ret = MHD_queue_response(c, unsigned(status), r);
    MHD_destroy_response(r);
    return ret;
}

struct StreamCtx {
    std::unique_ptr<kv::WebStream> stream;
    std::unique_ptr<kv::StreamSlot> slot;   // freed with the stream, whatever ended it
};

// Maps the stream's Read onto libmicrohttpd's reader. A count is sent as is, 0 ends the answer,
// and a negative count or an exception ends it with an error, since an exception must not cross
// into the C library.
ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max)
{
    auto* s = static_cast<StreamCtx*>(cls);
    long n = -1;
    try { n = s->stream->Read(reinterpret_cast<uint8_t*>(buf), max); } catch (...) { n = -1; }
    if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    return n;
}

// libmicrohttpd's free callback for a stream response; OnRequest also calls it directly when no
// response could be made.
void StreamFree(void* cls)
{
    delete static_cast<StreamCtx*>(cls);
}

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* v = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    // A null value is kept as an empty string; returning MHD_YES continues the walk over every
    // field.
    v->emplace_back(key ? key : "", value ? value : std::string());
    return MHD_YES;
}

MHD_Result CollectArg(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* v = static_cast<std::vector<std::pair<std::string, std::optional<std::string>>>*>(cls);
    // Unlike a header field, an argument without '=' keeps no value (nullopt), so rawQuery
    // rebuilds it as "a" and not as "a=".
    v->emplace_back(key ? key : "", value ? std::optional<std::string>(value) : std::nullopt);
    return MHD_YES;
}

// The request head as libmicrohttpd holds it: every header field, in order, and the query.
kv::WebRequestHead HeadOf(MHD_Connection* c, const char* url, const char* method)
{
    kv::WebRequestHead head;
    head.method = method ? method : "";
    head.url = url ? url : "";
    MHD_get_connection_values(c, MHD_HEADER_KIND, CollectPair, &head.headers);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CollectArg, &head.args);
    return head;
}

// A refusal of the request itself: the connection closes after it, so whatever the client sends
// after a head we would not read is never taken for a request.
MHD_Result Refuse(MHD_Connection* c, int status)
{
    const char* title = status == 400   ? "Bad Request"
                        : status == 405 ? "Method Not Allowed"
                        : status == 411 ? "Length Required"
                        : status == 413 ? "Payload Too Large"
                        : status == 431 ? "Request Header Fields Too Large"
                                        : "";
    // A 501 goes out with no body; each other status gets an error page named by its title.
    const std::string body = status == 501 ? std::string() : kv::WebErrorPage(title);
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), (void*)body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!body.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ret = MHD_queue_response(c, unsigned(status), r);
    MHD_destroy_response(r);
    return ret;
}

// libmicrohttpd first calls this with *conCls null once the head has arrived, then once per chunk
// of posted body with *uploadSize above 0, then once more with it at 0, when the answer must be
// queued. Returning MHD_NO closes the connection.
MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** conCls)
{
    auto* server = static_cast<TAspWebServer*>(cls);
    const auto& lim = server->Limits();
    std::string m = method;
    using Phase = TAspWebServer::Guard::Phase;
    TAspWebServer::Guard* guard = server->GuardOf();
    if (*conCls == nullptr) {
        auto* p = new Pending;
        *conCls = p;
        p->conn = ConnOf(c);
        // The head has arrived, so its deadline no longer applies; Body is set below only for a
        // body that will be read.
        if (guard) guard->SetPhase(p->conn, Phase::Reply);
        const kv::WebRequestHead head = HeadOf(c, url, method);
        if (m == "POST") {
            std::string doc;
            // Only a POST whose path decodes and names an active page reads a body; when this is
            // false, CheckRequestHead refuses the POST with 405.
            p->readsBody = kv::PercentDecode(url ? url : "", doc, false) && server->ReadsBody(doc);
        }
        if (const int refused = kv::CheckRequestHead(head, p->readsBody, lim)) return Refuse(c, refused);
        if (p->readsBody && guard) guard->SetPhase(p->conn, Phase::Body);
        return MHD_YES;
    }
    auto* p = static_cast<Pending*>(*conCls);
    // Chunks past maxBody are still taken (a *uploadSize of 0 tells libmicrohttpd so) but no
    // longer stored, so the request runs to its end and is then answered with 413.
    if (*uploadSize) {
        if (p->body.size() + *uploadSize > lim.maxBody) p->tooLarge = true;
        else p->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // The body is complete, so its deadline stops before the page runs.
    if (guard && p->readsBody) guard->SetPhase(p->conn, Phase::Reply);
    if (p->tooLarge) return Queue(c, 413, kv::WebErrorPage("Payload Too Large"));

    WebRequest req;
    // The head is read again at the end, since the first call kept only its verdict; these
    // refusals go out through Queue, without the Connection: close that Refuse adds.
    if (const int refused = kv::ReadWebRequest(HeadOf(c, url, method), p->body, p->readsBody, lim, req)) {
        const char* title = refused == 431 ? "Request Header Fields Too Large" : "Bad Request";
        return Queue(c, refused, kv::WebErrorPage(title));
    }
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (ci && ci->client_addr && ci->client_addr->sa_family == AF_INET) {
        char a[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ci->client_addr)->sin_addr, a, sizeof a);
        req.clientAddr = a;
    }

    WebResponse resp;
    try {
        server->Dispatch(req, resp);
    } catch (...) {
        return MHD_NO;   // ends the request without a response
    }
    // A handler may ask for the connection to be dropped; MHD_NO closes it with no answer.
    if (resp.dropConnection) return MHD_NO;

    MHD_Response* r = nullptr;
    if (resp.stream) {
        auto* ctx = new StreamCtx{std::move(resp.stream), std::move(resp.slot)};
        // With the size unknown, the answer ends when StreamRead reports the end. From here the
        // response owns ctx and frees it through StreamFree.
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, StreamRead, ctx, StreamFree);
        if (!r) { StreamFree(ctx); return MHD_NO; }
        // No chunked encoding: the packets follow the head as they are, and the close ends them.
        MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    } else if (!resp.filePath.empty()) {
        // The file is opened again without following a final symbolic link and must be a regular
        // file; otherwise the answer is 404.
        int fd = open(resp.filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            return Queue(c, 404, kv::WebErrorPage("Not Found"));
        }
        // The size is fixed by fstat at open; libmicrohttpd takes over the descriptor and closes
        // it with the response.
        r = MHD_create_response_from_fd64(uint64_t(st.st_size), fd);
        if (!r) { close(fd); return MHD_NO; }
    } else {
        r = MHD_create_response_from_buffer(resp.body.size(), (void*)resp.body.data(), MHD_RESPMEM_MUST_COPY);
        if (!r) return MHD_NO;
    }
    if (!resp.contentType.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, resp.contentType.c_str());
    for (const auto& [n, v] : resp.headers) MHD_add_response_header(r, n.c_str(), v.c_str());
    MHD_Result ret = MHD_queue_response(c, unsigned(resp.status), r);
    MHD_destroy_response(r);
    return ret;
}

// cls is the guard given with MHD_OPTION_NOTIFY_COMPLETED. This runs for each request that got a
// Pending, however the request ended.
void OnCompleted(void* cls, MHD_Connection*, void** conCls, MHD_RequestTerminationCode)
{
    auto* p = static_cast<Pending*>(*conCls);
    // A kept-alive connection waits for its next head: its deadline starts again.
    if (p && cls) static_cast<TAspWebServer::Guard*>(cls)->SetPhase(p->conn, TAspWebServer::Guard::Phase::Head);
    delete p;
    *conCls = nullptr;
}

}  // namespace

TAspWebServer::TAspWebServer(GetRequestEvent onGet, int port, const std::string& root, kv::WebLimits limits)
    : FOnGet(std::move(onGet)), FPort(port), FLimits(limits)
{
    SetRoot(root);
    // The documents tried, in this order, for a path that names a folder.
    SetDefaultDocuments("Index.asp;index.wsp;index.html;index.wml");
}

TAspWebServer::~TAspWebServer() { Stop(); }

// The root is kept canonical so that PathInside compares it with canonical paths; if
// canonicalizing fails, the text is kept as given.
void TAspWebServer::SetRoot(const std::string& Root)
{
    std::error_code ec;
    fs::path c = fs::weakly_canonical(Root, ec);
    FRoot = ec ? Root : c.string();
}

// Entries are separated by ';' and empty ones are dropped, so "a;;b;" gives a and b.
void TAspWebServer::SetDefaultDocuments(const std::string& List)
{
    FDefaults.clear();
    std::stringstream ss(List);
    std::string d;
    while (std::getline(ss, d, ';'))
        if (!d.empty()) FDefaults.push_back(d);
}

// Names match without regard to case: setting "Foo" after "FOO" replaces the value and keeps the
// first spelling, and new names keep their order.
void TAspWebServer::SetVariable(const std::string& Name, const std::string& Value)
{
    std::lock_guard<std::mutex> g(FLock);
    for (auto& [n, v] : FVariables)
        if (strcasecmp(n.c_str(), Name.c_str()) == 0) { v = Value; return; }
    FVariables.emplace_back(Name, Value);
}

void TAspWebServer::SetDataFilter(kv::PathFilter Filter)
{
    std::lock_guard<std::mutex> g(FLock);
    FDataFilter = std::move(Filter);
}

// Stops any running daemon and guard first. On failure, Status names the message and Detail holds
// the system's error text, and the guard is dropped because no daemon uses it.
bool TAspWebServer::Start(std::string& Status, std::string& Detail)
{
    Stop();
    Detail.clear();
    // At most a quarter of the descriptors the process may open, where that is below the cap: a
    // flood under a normal user's limit leaves the cameras, recordings, logs and databases theirs.
    kv::WebLimits lim = FLimits;
    rlimit files{};
    // Example: a soft limit of 1024 descriptors caps connections at 256, and a limit of 40 gives
    // 16, the floor.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        lim.maxConnections = unsigned(std::min<rlim_t>(lim.maxConnections, std::max<rlim_t>(16, files.rlim_cur / 4)));
    // perAddress is kept no larger than the total, so the per-address limit never exceeds the
    // connection limit.
    lim.perAddress = std::min(lim.perAddress, lim.maxConnections);
    FGuard = std::make_unique<Guard>(lim);
    // Polling mode: a few threads serve every connection through epoll; no thread per client.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    // Cleared so that a failure which sets no errno is reported as "cannot listen" rather than
    // with a stale error.
    errno = 0;
    // The guard goes to both notifications; OnRequest gets the server itself and reaches the guard
    // through GuardOf.
    FDaemon = MHD_start_daemon(
        flags, uint16_t(FPort), nullptr, nullptr, OnRequest, this,
        MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, FLimits.threads),
        MHD_OPTION_CONNECTION_LIMIT, lim.maxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, lim.perAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, FLimits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, FLimits.headerMemory,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
        MHD_OPTION_UNESCAPE_CALLBACK, KeepRaw, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, FGuard.get(),
        MHD_OPTION_NOTIFY_CONNECTION, OnConnection, FGuard.get(),
        MHD_OPTION_END);
    if (!FDaemon) {
        int err = errno;
        FGuard.reset();
        Status = "IDS_WEBSERVER_FAILLISTEN";
        Detail = err ? strerror(err) : "cannot listen";
        return false;
    }
    // With FPort 0 the system picks the port, which is read back here.
    const MHD_DaemonInfo* di = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_BIND_PORT);
    FBoundPort = di ? di->port : uint16_t(FPort);
    int unset = -1;
    // Takes the bound port only while it still holds -1, so a later start on another port does not
    // change SERVER_PORT.
    FServerPortVar.compare_exchange_strong(unset, FBoundPort);
    Status = "IDS_WEBSERVER_OK";
    return true;
}

void TAspWebServer::Stop()
{
    // The daemon goes first because its callbacks use the guard; the guard is destroyed only after
    // the polling threads are gone.
    if (FDaemon) {
        MHD_stop_daemon(FDaemon);   // closes every connection and joins the polling threads
        FDaemon = nullptr;
    }
    FGuard.reset();
}

size_t TAspWebServer::OpenConnections() const { return FGuard ? FGuard->Count() : 0; }

// Admits a stream only while fewer than maxStreams are counted. The compare-exchange retries when
// another thread changed the count between the read and the update, so two racing requests cannot
// both take the last place. Null means refused.
std::unique_ptr<kv::StreamSlot> TAspWebServer::AdmitStream()
{
    int n = FStreams.load();
    do {
        if (n >= FLimits.maxStreams) return nullptr;
    } while (!FStreams.compare_exchange_weak(n, n + 1));
    return std::make_unique<kv::StreamSlot>(FStreams);
}

void TAspWebServer::SetLanAddr(const std::string& Addr)
{
    std::lock_guard<std::mutex> g(FLock);
    FLanAddr = Addr;
}

// Decides from the head alone whether a POST will run a page: a folder is judged by the first
// default document that exists in it, a file by its extension. A folder without a default file, or
// a refused path, reads nothing.
bool TAspWebServer::ReadsBody(const std::string& Document) const
{
    if (Document.empty() || Document.find('\0') != std::string::npos) return false;
    int status = 200;
    std::string path = ResolveDocument(Document, status);
    std::error_code ec;
    if (status == 200 && fs::is_directory(path, ec)) {
        for (const auto& d : FDefaults) {
            int s2 = 200;
            std::string cand = ResolveDocument(Document + (Document.back() == '/' ? "" : "/") + d, s2);
            if (s2 == 200 && fs::is_regular_file(cand, ec)) return IsActivePage(cand);
        }
        return false;
    }
    // A page that does not exist (yet) is judged by its name: the answer is 404 either way.
    return IsActivePage(status == 200 ? path : Document);
}

std::string TAspWebServer::ContentTypeOf(const std::string& Path)
{
    // An unknown or missing extension gives application/octet-stream.
    const auto& t = MimeTable();
    auto it = t.find(LowerExt(Path));
    return it == t.end() ? "application/octet-stream" : it->second;
}

// Maps a request path to a canonical file path under the root. Status is 403 outside the root or
// inside Root/Log, 404 when nothing exists there, and 200 otherwise.
std::string TAspWebServer::ResolveDocument(const std::string& Document, int& Status) const
{
    Status = 200;
    // relative_path drops the leading '/' so the path joins under the root; "/a/../b" normalizes
    // to root/b, while "/../x" lands outside the root and is refused just below.
    fs::path rel = fs::path(Document).relative_path();
    fs::path p = (fs::path(FRoot) / rel).lexically_normal();
    // Outside before anything is looked up: no answer tells whether an outside file exists.
    if (!kv::PathInside(FRoot, p.string())) { Status = 403; return {}; }
    std::error_code ec;
    if (!fs::exists(p, ec)) {
        // Links written on a system without case in names: look each part up ignoring case.
        fs::path cur(FRoot);
        fs::path rest = p.lexically_relative(FRoot);
        // Each missing part is matched to a directory entry ignoring case, and sorting fixes the
        // pick when several names differ only in case. When no entry matches, the rest of the path
        // is dropped and the lookup falls through to 404 below.
        for (const auto& part : rest) {
            fs::path exact = cur / part;
            if (fs::exists(exact, ec)) { cur = exact; continue; }
            std::vector<fs::path> names;
            for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec))
                if (strcasecmp(it->path().filename().c_str(), part.c_str()) == 0) names.push_back(it->path());
            if (names.empty()) { cur = exact; break; }
            std::sort(names.begin(), names.end());
            cur = names.front();
        }
        p = cur;
    }
    // weakly_canonical resolves symbolic links, so a link inside the root that leads outside is
    // refused here.
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec || !kv::PathInside(FRoot, c.string())) { Status = 403; return {}; }
    // The root's Log folder and everything below it is never served.
    fs::path logDir = fs::path(FRoot) / "Log";
    if (kv::PathInside(logDir.string(), c.string())) { Status = 403; return {}; }
    if (!fs::exists(c, ec)) { Status = 404; return {}; }
    return c.string();
}

// For files that a page or the data command names by full path: a regular file inside the root and
// outside Log may always be sent, and any other only when the data filter accepts its canonical
// path.
bool TAspWebServer::MaySend(const std::string& Path, std::string& Canonical) const
{
    std::error_code ec;
    fs::path c = fs::weakly_canonical(Path, ec);
    if (ec || !fs::is_regular_file(c, ec)) return false;
    Canonical = c.string();
    if (kv::PathInside(FRoot, Canonical) && !kv::PathInside((fs::path(FRoot) / "Log").string(), Canonical)) return true;
    std::lock_guard<std::mutex> g(FLock);
    return FDataFilter && FDataFilter(Canonical);
}

void TAspWebServer::Dispatch(const kv::WebRequest& Request, kv::WebResponse& Response)
{
    // A handler given by the host replaces the built-in one entirely.
    if (FOnGet) FOnGet(*this, Request, Response);
    else CommandGet(Request, Response);
}

void TAspWebServer::SendFile(const std::string& Path, const kv::WebRequest&, kv::WebResponse& Response)
{
    Response.status = 200;
    Response.contentType = ContentTypeOf(Path);
    Response.filePath = Path;
}

// "/:Data" serves a file named by full path in the file parameter, given plainly or as ENC
// followed by the hex of the encrypted text; every other document is resolved under the root and
// either sent or run as a page.
void TAspWebServer::CommandGet(const kv::WebRequest& Request, kv::WebResponse& Response)
{
    if (strcasecmp(Request.document.c_str(), "/:Data") == 0) {
        std::string file = Request.Param("file");
        // Without a file parameter the answer is an empty 200.
        if (file.empty()) { Response.status = 200; return; }
        // A value that fails to decode or decrypt becomes empty and is answered with 403 below.
        if (file.rfind("ENC", 0) == 0) {
            try { file = Decrypt(HexStrToStr(file.substr(3)), kv::cipher::kSettingsKey); } catch (...) { file.clear(); }
        }
        std::replace(file.begin(), file.end(), '+', ' ');
        std::string canonical;
        if (file.empty() || !MaySend(file, canonical)) {
            Response.status = 403;
            Response.contentType = "text/html";
            Response.body = kv::kAccessDeniedPage;
            return;
        }
        SendFile(canonical, Request, Response);
        return;
    }
    int status = 200;
    std::string path = ResolveDocument(Request.document, status);
    std::error_code ec;
    // For a folder, the first default document that is a regular file is used; with none the
    // answer is 404, with no listing.
    if (status == 200 && fs::is_directory(path, ec)) {
        std::string found;
        for (const auto& d : FDefaults) {
            int s2 = 200;
            std::string cand = ResolveDocument(Request.document + (Request.document.back() == '/' ? "" : "/") + d, s2);
            if (s2 == 200 && fs::is_regular_file(cand, ec)) { found = cand; break; }
        }
        if (found.empty()) status = 404;
        path = found;
    }
    if (status == 200 && !fs::is_regular_file(path, ec)) status = 404;
    if (status == 403) {
        Response.status = 403;
        Response.contentType = "text/html";
        Response.body = kv::kAccessDeniedPage;
        return;
    }
    if (status != 200) {
        Response.status = 404;
        Response.contentType = "text/html";
        Response.body = kv::WebErrorPage("Not Found");
        return;
    }
    // HEAD never runs a page: it is answered as the file itself.
    if (Request.method == "HEAD" || !IsActivePage(path)) { SendFile(path, Request, Response); return; }
    RunPage(path, Request, Response);
}

// Reads the page text, runs it through PageEngine with the server and request variables, and turns
// the engine's result code into a response.
void TAspWebServer::RunPage(const std::string& Path, const kv::WebRequest& Request, kv::WebResponse& Response)
{
    std::string text;
    {
        std::ifstream f(Path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    PageEngine engine;
    engine.SetMaxOutput(FLimits.maxPageOutput);
    // An include resolves as a document from the root under the same 403 and 404 rules; one that
    // is not a regular file fails.
    engine.SetInclude([this](const std::string& name, std::string& out) {
        int s = 200;
        std::string p = ResolveDocument("/" + name, s);
        std::error_code ec;
        if (s != 200 || !fs::is_regular_file(p, ec)) return false;
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        out = ss.str();
        return true;
    });
    PageEngine::RowsFn rows;
    std::string lanAddr;
    {
        // Copied under the lock so that the page runs without FLock held.
        std::lock_guard<std::mutex> g(FLock);
        rows = FRows;
        lanAddr = FLanAddr;
    }
    if (rows) engine.SetRows(rows);
    auto inst = engine.initInst();
    // Without an instance the answer is an empty 200.
    if (!inst) { Response.status = 200; return; }
    // User and password joined without a separator, encrypted and hex-encoded into AUTH, in the
    // same ENC form that the data command decodes.
    std::string authPlain = Request.hasUser ? Request.user + Request.password : std::string();
    const std::pair<const char*, std::string> vars[] = {
        {"LOGON_USER", LoginName()},
        {"SERVER_NAME", Request.Header("host")},
        {"SERVER_SOFTWARE", "Tolvarix Solutions ASP 1.0"},
        {"SERVER_PROTOCOL", "HTTP/1.0"},
        {"REQUEST_METHOD", Request.method},
        {"LOCAL_ADDR", ""},
        {"LAN_ADDR", lanAddr},
        {"SERVER_PORT", std::to_string(FServerPortVar.load() >= 0 ? FServerPortVar.load() : FPort)},
        {"REMOTE_ADDR", Request.clientAddr},
        {"REMOTE_HOST", ""},
        {"HTTP_USER_AGENT", Request.Header("user-agent")},
        {"HTTP_ACCEPT", Request.Header("accept")},
        {"HTTP_ACCEPT_LANGUAGE", Request.Header("accept-language")},
        {"HTTP_CONNECTION", Request.Header("connection")},
        {"HTTP_ACCEPT_ENCODING", Request.Header("accept-encoding")},
        {"HTTP_REFERER", Request.Header("referer")},
        {"QUERY_STRING", Request.rawQuery},
        {"PATH_INFO", Request.document},
        {"URL", Request.document},
        {"AUTH", "ENC" + StrToHexStr(Encrypt(authPlain, kv::cipher::kSettingsKey))},
    };
    for (const auto& [n, v] : vars) inst->addVariable(n, v);
    {
        // A copy per request: one request's credentials never reach another's page.
        std::lock_guard<std::mutex> g(FLock);
        for (const auto& [n, v] : FVariables) inst->addVariable(n, v);
    }
    // Basic credentials win; otherwise the acc and pwd parameters from the query or form take
    // their place.
    inst->addVariable("AUTHACC", Request.hasUser ? Request.user : Request.Param("acc"));
    inst->addVariable("AUTHPWD", Request.hasUser ? Request.password : Request.Param("pwd"));
    std::string out;
    // The page gets the raw query and, only for a POST, the raw body.
    int r = inst->execute(text, Request.rawQuery, Request.method == "POST" ? Request.body : std::string(), out);
    std::string type = ContentTypeOf(Path);
    // Code 2 means out names a file, sent only if MaySend allows it; 3 means out is a redirect
    // target; -1 gives an empty 200; any other code sends out as the page, typed by the page's own
    // extension (asp as text/html, wsp as WML).
    switch (r) {
        case 2: {
            std::string canonical;
            if (!MaySend(out, canonical)) {
                Response.status = 403;
                Response.contentType = "text/html";
                Response.body = kv::kAccessDeniedPage;
                return;
            }
            SendFile(canonical, Request, Response);
            return;
        }
        case 3:
            Response.status = 302;
            Response.headers.emplace_back("Location", out);
            return;
        case -1:
            Response.status = 200;
            return;
        default:
            Response.status = 200;
            Response.contentType = type;
            Response.body = std::move(out);
    }
}
