// The built-in web server and recording publishing against real clients on loopback: curl, a
// raw socket client for malformed and slow requests, a stream reader checked with ffprobe, wrk.

#include "codec/avi_writer.h"
#include "codec/jpeg.h"
#include "core/encodings.h"
#include "online/web/page_engine.h"
#include "online/web/publish_service.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"
#include "tests/support/restore.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/slowpeer/slow_peer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// An MJPEG recording of 64x48 pictures with 16-bit PCM, as the recorder writes it, one frame
// after another until enough(frames written, bytes of pictures and sound written).
void WriteRecordingUntil(const std::string& path, const std::function<bool(int, size_t)>& enough, bool video = true,
                         bool audio = true)
{
    fs::create_directories(fs::path(path).parent_path());
    kv::AviWriter w;
    kv::AviWriter::VideoParams vp;
    vp.width = 64;
    vp.height = 48;
    vp.handler = kv::MakeFourCC('M', 'J', 'P', 'G');
    kv::AviWriter::AudioParams ap;
    ASSERT_EQ(0, w.Open(path, vp, audio ? &ap : nullptr));
    w.WriteHeaderTexts(1709820309, "DEV", false);
    std::vector<uint8_t> bgr(64 * 48 * 3);
    size_t bytes = 0;
    for (int i = 0; !enough(i, bytes); ++i) {
        for (size_t k = 0; k < bgr.size(); ++k) bgr[k] = uint8_t(k * 7 + i * 13);
        std::vector<uint8_t> jpg;
        ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 64, 48, 64 * 3, false, jpg));
        if (video) {
            ASSERT_EQ(0, w.WriteVideoAt(i, jpg.data(), uint32_t(jpg.size())));
            bytes += jpg.size();
        }
        if (audio) {
            std::vector<uint8_t> pcm(640, uint8_t(i));   // 40 ms of sound per frame
            ASSERT_EQ(0, w.WriteAudio(pcm.data(), uint32_t(pcm.size())));
            bytes += pcm.size();
        }
    }
    ASSERT_EQ(0, w.Close());
}

// A recording of `frames` frames.
void WriteRecording(const std::string& path, int frames, bool video = true, bool audio = true)
{
    WriteRecordingUntil(path, [frames](int n, size_t) { return n >= frames; }, video, audio);
}

// The most the kernel lets a TCP connection's send buffer grow to (its third value), 4 MB where
// that cannot be read.
size_t SendBufferCeiling()
{
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    return f >> least >> initial >> most && most > 0 ? most : size_t(4) << 20;
}

// A recording longer than the kernel can hold on its way to a client that reads nothing: the
// server's send buffer grows up to its ceiling, and the server's own buffers and the client's
// small window take less than a megabyte. A stream of a shorter one is written whole into those
// buffers, ends, and gives its place back while its client still stalls.
void WriteRecordingLongerThanBuffered(const std::string& path)
{
    const size_t need = SendBufferCeiling() + (size_t(1) << 20);
    WriteRecordingUntil(path, [need](int, size_t bytes) { return bytes > need; });
}

// A connection to the server from 127.0.0.<from>; -1 when it cannot be made.
// rcvbuf > 0: the receive buffer, set before connecting so that the window is small from the start.
int ConnectFrom(uint16_t port, int from = 1, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(from));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

using kvtest::RawExchange;

int StatusOf(const std::string& response)
{
    if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return -1;
    return atoi(response.c_str() + 9);
}

int32_t I32(const std::string& s, size_t at)
{
    int32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

struct Packet {
    int kind;
    std::string tag;     // control packets
    int32_t index;       // video index / audio position
    std::string data;
    bool trailerOk;
};

// Splits a stream body into packets; false when it does not parse whole.
bool ParsePackets(const std::string& body, std::vector<Packet>& out)
{
    size_t p = 0;
    while (p < body.size()) {
        if (body.size() - p < 8) return false;
        Packet k{};
        k.kind = uint8_t(body[p]);
        int32_t len = I32(body, p + 1);
        size_t head = k.kind == 0 ? 8 : 9;
        if (len < 0 || body.size() - p < head + size_t(len) + 8) return false;
        if (k.kind == 0) k.tag = body.substr(p + 5, 3);
        else k.index = I32(body, p + 5);
        k.data = body.substr(p + head, size_t(len));
        k.trailerOk = I32(body, p + head + len) == 422 && I32(body, p + head + len + 4) == 422;
        out.push_back(k);
        p += head + size_t(len) + 8;
    }
    return true;
}

class WebFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = dir.path();
        root = app + "WWWVideo";
        WriteFile(root + "/Index.asp", ReadFile(std::string(KV_SOURCE_DIR) + "/resources/WWWVideo/Index.asp"));
        WriteFile(root + "/index.html", "<html>hello</html>");
        WriteFile(root + "/test.txt", "OK\n");
        WriteFile(root + "/sub/index.html", "<html>sub</html>");
        WriteFile(root + "/Log/2024-01-01.log", "secret log");
        WriteFile(root + "/Upper.HTML", "<html>upper</html>");
        WriteFile(root + "/echo.asp", "[<%= q:x %>][<%= REMOTE_ADDR %>][<%= AUTHACC %>]");
        WriteFile(root + "/bad.asp", "<% system \"ls\" %>");
        WriteFile(root + "/send.asp", "<% sendfile q:f %>");
        WriteFile(root + "/go.asp", "<% redirect \"/index.html?x=<%= q:x %>\" %>");
        WriteFile(app + "WWWVideo2/secret.txt", "secret");
        WriteFile(app + "outside/private.txt", "private");
        fs::create_directory_symlink(app + "outside", root + "/out");
        WriteFile(app + "Option.ini", "[RemoteC]\n");
        storage = app + "data/";
        recording = storage + "video/DEV/2024-03-07/x.avi";
        WriteRecording(recording, 20);
        WriteRecording(app + "elsewhere/y.avi", 3);
        WriteFile(storage + "video/DEV/2024-03-07/text.avi", "not a recording");
        MakeAlarmDb();

        service = std::make_unique<TPublishService>(root, app + "alarm.db", Limits());
        TPublishSettings s;
        s.Account = "pub";
        s.Password = "secret";
        s.AppTitle = "Korvelin2";
        service->SetSettings(s);
        service->SetStorageFolders([this] { return std::vector<std::string>{storage}; });
        std::string status, detail;
        ASSERT_TRUE(service->StartWeb(0, status, detail)) << detail;
        EXPECT_EQ("IDS_WEBSERVER_OK", status);
        port = service->BoundPort();
        ASSERT_NE(0, port);
    }
    void TearDown() override { service.reset(); }

    virtual kv::WebLimits Limits() { return {}; }

    void MakeAlarmDb()
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((app + "alarm.db").c_str(), &db));
        std::string sql =
            "CREATE TABLE rec (ID INTEGER PRIMARY KEY AUTOINCREMENT, devid TEXT, filename TEXT, filesize INTEGER,"
            " dt TEXT, readed INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO rec (devid, filename, filesize, dt) VALUES ('DEV<b>', '" + recording + "', 1234, '2024-03-07 14:05:09');"
            "INSERT INTO rec (devid, filename, filesize, dt) VALUES ('DEV2', '" + storage + "video/DEV/old.avi', 99, '2024-03-06 10:00:00');";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // curl's status code and body.
    int Curl(const std::string& args, std::string* body = nullptr)
    {
        std::string out;
        int rc = kvtest::Run("curl -s -m 20 -o - -w '\\n%{http_code}' " + args, &out);
        if (rc != 0) return -1;
        size_t nl = out.rfind('\n');
        if (body) *body = out.substr(0, nl);
        return atoi(out.c_str() + nl + 1);
    }

    kvtest::TempDir dir{"kvweb"};
    std::string app, root, storage, recording;
    std::unique_ptr<TPublishService> service;
    uint16_t port = 0;
};

TEST_F(WebFixture, CurlStatusTable)
{
    if (!kvtest::HaveTool("curl")) GTEST_SKIP() << "curl missing";
    struct Case { std::string args; int status; std::string bodyHas; };
    const std::string au = "-u pub:secret ";
    const std::vector<Case> cases = {
        {"'" + Url("/test.txt") + "'", 200, "OK"},
        {"'" + Url("/") + "'", 401, "Authentication failed"},
        {"-u pub:wrong '" + Url("/") + "'", 401, "Authentication failed"},
        {au + "'" + Url("/") + "'", 200, "Recordings"},
        {"'" + Url("/?acc=pub&pwd=secret") + "'", 200, "Recordings"},
        {"'" + Url("/?acc=pub&pwd=secre") + "'", 401, ""},
        {au + "'" + Url("/sub/") + "'", 200, "sub"},
        {au + "'" + Url("/upper.html") + "'", 200, "upper"},
        {au + "'" + Url("/nothere.html") + "'", 404, "Not Found"},
        {au + "--path-as-is '" + Url("/../WWWVideo2/secret.txt") + "'", 403, "priviligies"},
        {au + "--path-as-is '" + Url("/%2e%2e/WWWVideo2/secret.txt") + "'", 403, ""},
        {au + "--path-as-is '" + Url("/nonexistent/../../etc/passwd") + "'", 403, ""},
        {au + "'" + Url("/out/private.txt") + "'", 403, ""},
        {au + "'" + Url("/Log/2024-01-01.log") + "'", 403, ""},
        {au + "'" + Url("/a%00b.html") + "'", 400, ""},
        {au + "'" + Url("/:Data?file=/etc/passwd") + "'", 403, ""},
        {au + "'" + Url("/:Data?file=" + app + "Option.ini") + "'", 403, ""},
        {au + "'" + Url("/:Data?file=" + app + "elsewhere/y.avi") + "'", 403, ""},
        {au + "'" + Url("/echo.asp?x=%3Cscript%3E") + "'", 200, "[&lt;script&gt;][127.0.0.1][pub]"},
        {au + "'" + Url("/bad.asp") + "'", 200, ""},
        {au + "'" + Url("/send.asp?f=/etc/passwd") + "'", 403, ""},
        {au + "'" + Url("/send.asp?f=" + recording) + "'", 200, "RIFF"},
        {au + "'" + Url("/go.asp?x=a%20b") + "'", 302, ""},
        {au + "-X DELETE '" + Url("/index.html") + "'", 501, ""},
        {au + "-H 'X: " + std::string(40000, 'a') + "' '" + Url("/index.html") + "'", 431, ""},
    };
    for (const auto& c : cases) {
        std::string body;
        EXPECT_EQ(c.status, Curl(c.args, &body)) << c.args.substr(0, 200);
        if (!c.bodyHas.empty()) {
            EXPECT_NE(std::string::npos, body.find(c.bodyHas)) << c.args.substr(0, 200) << "\n" << body;
        }
    }
    std::string body;
    EXPECT_EQ(200, Curl(au + "'" + Url("/bad.asp") + "'", &body));
    EXPECT_TRUE(body.empty());
}

TEST_F(WebFixture, HeadersOfFilesAndChallenges)
{
    std::string r = RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(200, StatusOf(r));
    EXPECT_EQ(std::string::npos, r.find("Content-Type")) << r;
    r = RawExchange(port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(401, StatusOf(r));
    EXPECT_NE(std::string::npos, r.find("WWW-Authenticate: Basic realm=\"Korvelin2\"")) << r;
    std::string auth = "Authorization: Basic cHViOnNlY3JldA==\r\n";   // pub:secret
    r = RawExchange(port, "HEAD /index.html HTTP/1.0\r\n" + auth + "\r\n");
    EXPECT_EQ(200, StatusOf(r));
    EXPECT_NE(std::string::npos, r.find("Content-Length: 18")) << r;
    EXPECT_EQ(r.size(), r.find("\r\n\r\n") + 4) << "HEAD answered a body";
    r = RawExchange(port, "GET /:Data?file=ENC" + StrToHexStr(Encrypt(recording, kv::cipher::kSettingsKey)) +
                              " HTTP/1.0\r\n" + auth + "\r\n");
    ASSERT_EQ(200, StatusOf(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: video/x-msvideo"));
    EXPECT_EQ(ReadFile(recording), r.substr(r.find("\r\n\r\n") + 4));
    // Malformed requests are refused and the server keeps serving.
    for (const char* bad : {"GARBAGE\r\n\r\n", "GET\r\n\r\n", "GET /x HTTP/9.9\r\n\r\n", "\x01\x02\r\n\r\n"}) {
        int st = StatusOf(RawExchange(port, bad));
        EXPECT_TRUE(st == -1 || (st >= 400 && st < 600)) << st;   // refused or closed
    }
    EXPECT_EQ(411, StatusOf(RawExchange(port, "POST /echo.asp HTTP/1.1\r\nHost: x\r\n" + auth +
                                                  "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")));
    EXPECT_EQ(413, StatusOf(RawExchange(port, "POST /echo.asp HTTP/1.1\r\nHost: x\r\n" + auth +
                                                  "Content-Length: 5000000\r\n\r\n")));
    std::string many = "GET /index.html HTTP/1.0\r\n" + auth;
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
    EXPECT_EQ(431, StatusOf(RawExchange(port, many + "\r\n")));
    EXPECT_EQ(200, StatusOf(RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n")));
}

TEST_F(WebFixture, EmptyAccountOpensNothing)
{
    TPublishSettings s;   // no account, operators not used
    service->SetSettings(s);
    EXPECT_EQ(401, StatusOf(RawExchange(port, "GET /index.html HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(401, StatusOf(RawExchange(port, "GET /index.html?acc=&pwd= HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(200, StatusOf(RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n")));
    // Operators sign in through the check the owner gives; without one nobody does.
    s.UserOpe = true;
    service->SetSettings(s);
    EXPECT_EQ(401, StatusOf(RawExchange(port, "GET /index.html?acc=op&pwd=x HTTP/1.0\r\n\r\n")));
    service->SetOperatorCheck([](const std::string& u, const std::string& p) { return u == "op" && p == "x"; });
    EXPECT_EQ(200, StatusOf(RawExchange(port, "GET /index.html?acc=op&pwd=x HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(401, StatusOf(RawExchange(port, "GET /index.html?acc=op&pwd=y HTTP/1.0\r\n\r\n")));
}

TEST_F(WebFixture, IndexPageListsRecordingsEscaped)
{
    std::string r = RawExchange(port, "GET /?acc=pub&pwd=secret&dev=%3Cscript%3E HTTP/1.0\r\n\r\n");
    ASSERT_EQ(200, StatusOf(r));
    EXPECT_NE(std::string::npos, r.find("DEV&lt;b&gt;"));
    EXPECT_NE(std::string::npos, r.find("Device: &lt;script&gt;"));
    EXPECT_EQ(std::string::npos, r.find("<script>"));
    EXPECT_NE(std::string::npos, r.find("/:Data?file=ENC"));
    EXPECT_NE(std::string::npos, r.find("/api/playvideo.asp?file="));
    // Newest first.
    EXPECT_LT(r.find("2024-03-07 14:05:09"), r.find("2024-03-06 10:00:00"));
}

TEST_F(WebFixture, StreamOfARecordingReadsBack)
{
    std::string r = RawExchange(port, "GET /api/playvideo.asp?file=" + URLEncode(recording, false) +
                                          "&start=0 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cHViOnNlY3JldA==\r\n\r\n");
    ASSERT_EQ(200, StatusOf(r)) << r.substr(0, 300);
    std::string head = r.substr(0, r.find("\r\n\r\n") + 4);
    EXPECT_NE(std::string::npos, head.find("Content-Type: application/x-oleobject"));
    EXPECT_EQ(std::string::npos, head.find("Content-Length"));
    EXPECT_EQ(std::string::npos, head.find("Transfer-Encoding"));
    std::vector<Packet> packets;
    ASSERT_TRUE(ParsePackets(r.substr(head.size()), packets));
    ASSERT_FALSE(packets.empty());
    const Packet& anf = packets[0];
    ASSERT_EQ("ANF", anf.tag);
    ASSERT_EQ(87u, anf.data.size());
    EXPECT_EQ(0, memcmp(anf.data.data(), "MJPG", 4));
    EXPECT_EQ(20, I32(anf.data, 4));
    EXPECT_EQ(64, I32(anf.data, 12));      // biWidth
    EXPECT_EQ(25, I32(anf.data, 48));      // fps
    EXPECT_EQ(0, I32(anf.data, 52));       // PCM handler
    EXPECT_EQ(6400, I32(anf.data, 56));    // audio samples
    EXPECT_EQ(0, anf.data[78]);
    double t;
    memcpy(&t, anf.data.data() + 79, 8);
    EXPECT_NEAR(kv::PublishStartTime(kv::AviWriter::StartTimeText(1709820309).substr(10)), t, 1e-9);
    EXPECT_GT(t, 45000.0);
    std::string mjpeg;
    int videos = 0, lastIndex = -1;
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_TRUE(packets[i].trailerOk);
        if (packets[i].kind == 1) {
            EXPECT_EQ(lastIndex + 1, packets[i].index);
            lastIndex = packets[i].index;
            ++videos;
            mjpeg += packets[i].data;
        }
    }
    EXPECT_EQ(19, videos);   // the last frame is never sent
    // The pictures read back by an outside reader.
    if (kvtest::HaveTool("ffprobe")) {
        WriteFile(app + "stream.mjpeg", mjpeg);
        std::string out;
        ASSERT_EQ(0, kvtest::Run("ffprobe -v error -f mjpeg -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames,width -of csv=p=0 " + app + "stream.mjpeg", &out));
        EXPECT_NE(std::string::npos, out.find("64,19")) << out;
    }
}

TEST_F(WebFixture, StreamRefusalsAndStarts)
{
    struct Case { std::string file; std::string start; std::string firstTag; };
    const std::vector<Case> cases = {
        {storage + "video/DEV/none.avi", "0", "NNF"},
        {storage + "video/DEV/2024-03-07/text.avi", "0", "ENF"},
        {"/etc/passwd", "0", "NNF"},
        {app + "elsewhere/y.avi", "0", "NNF"},
        {storage + "video/DEV/2024-03-07/../2024-03-07/x.avi", "abc", "ANF"},
    };
    for (const auto& c : cases) {
        std::string r = RawExchange(port, "GET /api/playvideo.asp?file=" + URLEncode(c.file, false) + "&start=" + c.start +
                                              "&acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
        std::vector<Packet> p;
        ASSERT_TRUE(ParsePackets(r.substr(r.find("\r\n\r\n") + 4), p)) << c.file;
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(c.firstTag, p[0].tag) << c.file;
        if (c.firstTag != "ANF") {
            EXPECT_EQ(1u, p.size());
        } else {
            ASSERT_GT(p.size(), 1u);
        }
    }
    // A negative start sends the sound only.
    std::string r = RawExchange(port, "GET /api/playvideo.asp?file=" + URLEncode(recording, false) +
                                          "&start=-1&acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    std::vector<Packet> p;
    ASSERT_TRUE(ParsePackets(r.substr(r.find("\r\n\r\n") + 4), p));
    ASSERT_GT(p.size(), 2u);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(2, p[i].kind);
    EXPECT_EQ(6400, p.back().index);
}

TEST_F(WebFixture, AccessLogKeepsPagesOnly)
{
    RawExchange(port, "GET /index.html?acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n");
    RawExchange(port, "GET /index.html HTTP/1.0\r\n\r\n");   // 401
    RawExchange(port, "GET /sub/?acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(service->SaveLog());
    RawExchange(port, "GET /upper.html?acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(service->SaveLog());
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(service->LogFolder())) files.push_back(e.path().filename().string());
    ASSERT_EQ(2u, files.size());   // the fixture's old file and today's
    std::sort(files.begin(), files.end());
    std::string text = ReadFile(service->LogFolder() + "/" + files.back());
    EXPECT_NE(std::string::npos, text.find("\t127.0.0.1\tGET\t/index.html\r\n"));
    EXPECT_NE(std::string::npos, text.find("\tGET\t/sub/\r\n"));
    EXPECT_NE(std::string::npos, text.find("\tGET\t/upper.html\r\n"));
    EXPECT_EQ(std::string::npos, text.find("test.txt"));
    EXPECT_EQ(std::string::npos, text.find("secret"));
    EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n'));
    service->PurgeLogs(30, "2024-02-01");   // the 2024-01-01 file is 31 days old
    EXPECT_FALSE(fs::exists(service->LogFolder() + "/2024-01-01.log"));
    EXPECT_TRUE(fs::exists(service->LogFolder() + "/" + files.back()));
}

class WebLoadFixture : public WebFixture {
protected:
    kv::WebLimits Limits() override
    {
        kv::WebLimits l;
        l.idleSeconds = 2;   // stalled clients go quickly in the test
        return l;
    }
};

int CountEntries(const std::string& dir)
{
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) { (void)e; ++n; }
    return n;
}

TEST_F(WebLoadFixture, StalledClientsAreClosedAndOthersServed)
{
    std::vector<int> socks;
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectFrom(port);
        ASSERT_GE(fd, 0);
        (void)!send(fd, "GET /index.html HTTP/1.1\r\nHo", 28, MSG_NOSIGNAL);
        socks.push_back(fd);
    }
    // Every stalled connection is closed by the server within the idle limit.
    for (int fd : socks) {
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b[256];
        ssize_t n;
        errno = 0;
        while ((n = recv(fd, b, sizeof b, 0)) > 0) {}
        // Closed (end of stream or reset), not still waiting for the header.
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n << " " << strerror(errno);
        close(fd);
    }
    EXPECT_EQ(200, StatusOf(RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n")));
}

TEST_F(WebLoadFixture, BoundedWrkRunWithoutErrors)
{
    if (!kvtest::HaveTool("wrk")) GTEST_SKIP() << "wrk missing";
    const std::string fdDir = "/proc/self/fd", taskDir = "/proc/self/task";
    int fds0 = CountEntries(fdDir), tasks0 = CountEntries(taskDir);
    std::string out;
    ASSERT_EQ(0, kvtest::Run("wrk -t2 -c16 -d2s --latency '" + Url("/index.html?acc=pub&pwd=secret") + "' 2>&1", &out));
    EXPECT_EQ(std::string::npos, out.find("Socket errors")) << out;
    EXPECT_EQ(std::string::npos, out.find("Non-2xx")) << out;
    EXPECT_NE(std::string::npos, out.find("Requests/sec")) << out;
    // Beyond the connection cap: refusals, no crash; afterwards threads and descriptors return.
    kvtest::Run("wrk -t2 -c96 -d2s '" + Url("/Index.asp?acc=pub&pwd=secret") + "' 2>&1", &out);
    // The last of wrk's connections may still be closing: the server serves again once they are.
    EXPECT_TRUE(kvtest::WaitUntil(
        [&] { return StatusOf(RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n")) == 200; }, 20000));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return CountEntries(fdDir) <= fds0 + 1 && CountEntries(taskDir) <= tasks0; }, 20000))
        << CountEntries(fdDir) << " fds (" << fds0 << "), " << CountEntries(taskDir) << " threads (" << tasks0 << ")";
}

TEST(PageEngine, TagsAndRefusals)
{
    PageEngine engine;
    engine.SetMaxOutput(1000);
    struct Case { std::string page, query; int result; std::string out; };
    const std::vector<Case> cases = {
        {"a<%= q:x %>b", "x=%3Cscript%3E", 1, "a&lt;script&gt;b"},
        {"<%= Q:X %>", "x=1&X=2", 1, "1"},
        {"<%= q:x %>", "x=a+b%2B", 1, "a b+"},
        {"<% if q:x %>yes<% else %>no<% end %>", "", 1, "no"},
        {"<% if q:x %>yes<% else %>no<% end %>", "x=1", 1, "yes"},
        {"<% unknown %>", "", -1, ""},
        {"<%= q:x ", "", -1, ""},
        {"<% if q:x %>open", "", -1, ""},
        {"<%=raw q:x %>", "x=<", -1, ""},
        {"<% redirect \"/p?x=<%= q:x %>\" %>", "x=a b", 3, "/p?x=a%20b"},
        {"<% sendfile q:f %>", "f=/x", 2, "/x"},
        {std::string(1001, 'a'), "", -1, ""},
        {"<%= AUTHACC %>|<%=raw AUTHACC %>", "", 1, "a&amp;b|a&b"},
    };
    for (const auto& c : cases) {
        auto inst = engine.initInst();
        inst->addVariable("AUTHACC", "a&b");
        std::string out;
        EXPECT_EQ(c.result, inst->execute(c.page, c.query, "", out)) << c.page;
        EXPECT_EQ(c.out, out) << c.page;
    }
}

TEST(PublishStartTime, Forms)
{
    EXPECT_NEAR(45358.586909722, kv::PublishStartTime("2024-03-07 14:05:09"), 1e-8);
    EXPECT_DOUBLE_EQ(45000.5, kv::PublishStartTime("45000.5"));
    EXPECT_EQ(0, kv::PublishStartTime("0.5"));
    EXPECT_EQ(0, kv::PublishStartTime("yesterday"));
    EXPECT_EQ(0, kv::PublishStartTime("2024-13-07 14:05:09"));
}

}  // namespace

namespace {

// The recordings page as a browser builds it: headless Chromium on loopback.
TEST_F(WebFixture, ChromiumRendersTheIndexPage)
{
    if (!kvtest::HaveTool("chromium")) GTEST_SKIP() << "chromium not installed";
    auto dom = [&](const std::string& target, const std::string& userInfo = "") {
        std::string out;
        kvtest::Run("HOME=" + app + " timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
                    app + "chrome --dump-dom 'http://" + userInfo + "127.0.0.1:" + std::to_string(port) + target +
                    "' 2>/dev/null", &out);
        return out;
    };
    // The filter form submits by GET with the account fields it carries.
    std::string page = dom("/Index.asp?acc=pub&pwd=secret&dev=%3Cscript%3Ealert(1)%3C/script%3E");
    ASSERT_NE(std::string::npos, page.find("id=\"recs\"")) << page.substr(0, 500);
    EXPECT_NE(std::string::npos, page.find("class=\"rec\""));
    EXPECT_NE(std::string::npos, page.find("class=\"play\""));
    EXPECT_NE(std::string::npos, page.find("Device: &lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_EQ(std::string::npos, page.find("<script>"));
    EXPECT_NE(std::string::npos, page.find("DEV&lt;b&gt;"));
    EXPECT_NE(std::string::npos, page.find("name=\"dev\" value=\"&lt;script&gt;"));
    // Basic authentication as a browser sends it; without any, the browser gets nothing of the list.
    EXPECT_NE(std::string::npos, dom("/Index.asp", "pub:secret@").find("class=\"rec\""));
    EXPECT_EQ(std::string::npos, dom("/Index.asp").find("class=\"rec\""));
}

}  // namespace

namespace {

// MPEG-4 samples: an I-VOP header (fifth byte below 64) or a P-VOP header.
std::string Vop(bool key, int i)
{
    std::string s("\x00\x00\x01\xB6", 4);
    s += char(key ? 0x10 : 0x50);
    s += std::string(50 + i, char(i));
    return s;
}

TEST_F(WebLoadFixture, StreamStartsAtTheKeyFrameBeforeAndStalledStreamsEnd)
{
    const std::string mp4 = storage + "video/DEV/2024-03-07/m.avi";
    {
        kv::AviWriter w;
        kv::AviWriter::VideoParams vp;
        vp.width = 64;
        vp.height = 48;
        vp.handler = kv::MakeFourCC('X', 'V', 'I', 'D');
        ASSERT_EQ(0, w.Open(mp4, vp, nullptr));
        for (int i = 0; i < 10; ++i) {
            std::string s = Vop(i % 4 == 0, i);
            ASSERT_EQ(0, w.WriteVideoAt(i, s.data(), uint32_t(s.size())));
        }
        ASSERT_EQ(0, w.Close());
    }
    std::string r = RawExchange(port, "GET /api/playvideo.asp?file=" + URLEncode(mp4, false) +
                                          "&start=6&acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    std::vector<Packet> p;
    ASSERT_TRUE(ParsePackets(r.substr(r.find("\r\n\r\n") + 4), p));
    ASSERT_GT(p.size(), 2u);
    EXPECT_EQ(4, p[1].index) << "the I-VOP before frame 6";
    EXPECT_EQ(8, p.back().index) << "the last frame is never sent";

    // A client that reads a little of a long stream and stops: the server ends the stream.
    const std::string big = storage + "video/DEV/2024-03-07/big.avi";
    WriteRecordingLongerThanBuffered(big);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    std::string req = "GET /api/playvideo.asp?file=" + URLEncode(big, false) + "&acc=pub&pwd=secret HTTP/1.0\r\n\r\n";
    ASSERT_GT(send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    char buf[1024];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return service->Server()->ActiveStreams() == 1; }, 10000));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return service->Server()->ActiveStreams() == 0; }, 30000))
        << "a stalled stream was never ended";
    close(fd);
}

}  // namespace

namespace {

int TaskCount()
{
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) { (void)e; ++n; }
    return n;
}

int OpenDescriptors()
{
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) { (void)e; ++n; }
    return n;
}

// The process may open as many descriptors as its hard limit allows while this lives: a normal
// user's soft limit (often 1024) is below what a flood and the server's cap take together.
struct AllDescriptors {
    rlimit was{};
    AllDescriptors()
    {
        if (getrlimit(RLIMIT_NOFILE, &was) != 0) return;
        rlimit all = was;
        all.rlim_cur = all.rlim_max;
        setrlimit(RLIMIT_NOFILE, &all);
    }
    ~AllDescriptors() { setrlimit(RLIMIT_NOFILE, &was); }
    static long Soft()
    {
        rlimit now{};
        return getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != RLIM_INFINITY ? long(now.rlim_cur) : 1L << 20;
    }
};

// Hostile clients against the server: deadlines shortened, everything else as shipped.
class WebAttackFixture : public WebFixture {
protected:
    kv::WebLimits Limits() override
    {
        kv::WebLimits l;
        l.headMs = 1500;
        l.sweepMs = 100;
        return l;
    }
    // An attacker of this server: `count` connections from 127.0.0.<first> onwards.
    slowpeer::Options Attacker(slowpeer::Mode mode, int count, int first, int addresses)
    {
        slowpeer::Options o;
        o.port = port;
        o.mode = mode;
        o.count = count;
        o.firstAddr = first;
        o.addresses = addresses;
        return o;
    }
    // A well-behaved client: each of `n` requests answered.
    int ServedOf(int n)
    {
        int ok = 0;
        for (int i = 0; i < n; ++i) ok += StatusOf(RawExchange(port, "GET /test.txt HTTP/1.0\r\n\r\n")) == 200;
        return ok;
    }
};

TEST_F(WebAttackFixture, TricklingAndHoldingAttackersLeaveServiceToOthers)
{
    const int tasks0 = TaskCount();
    {
        // 64 connections from 4 addresses, each sending a byte of a head that never ends, well
        // inside the silence the server allows.
        slowpeer::Options o = Attacker(slowpeer::Mode::Trickle, 64, 10, 4);
        o.intervalMs = 300;
        slowpeer::SlowPeer trickle(o);
        trickle.Start();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return service->Server()->OpenConnections() >= 64; }, 10000))
            << service->Server()->OpenConnections();
        EXPECT_EQ(5, ServedOf(5));
        // No thread per connection: the attack costs the server no threads.
        EXPECT_LE(TaskCount(), tasks0 + 1);
        // Every trickling head meets its deadline, however busy it keeps the connection.
        EXPECT_TRUE(kvtest::WaitUntil([&] { return trickle.ClosedByServer() >= 64; }, 10000)) << trickle.ClosedByServer();
        EXPECT_EQ(5, ServedOf(5));
    }
    {
        // 3000 silent connections from 100 addresses, made again whenever the server closes them:
        // far more than the server's cap. Attackers and server share this process's descriptors,
        // so where the limit is lower the flood is what fits beside the server's cap, still well
        // above that cap.
        AllDescriptors all;
        const int cap = int(Limits().maxConnections);
        const int held = int(std::min<long>(3000, AllDescriptors::Soft() - OpenDescriptors() - cap - 128));
        // A hard limit that leaves no room for a flood above the cap: the machine cannot run this.
        if (held < 2 * cap)
            GTEST_SKIP() << "too few descriptors for a flood above the server's cap of " << cap << " (hard limit "
                         << AllDescriptors::Soft() << ")";
        slowpeer::Options o = Attacker(slowpeer::Mode::Hold, held, 20, 100);
        o.reconnectMs = 300;
        slowpeer::SlowPeer hold(o);
        hold.Start();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return hold.Connects() >= held; }, 20000)) << hold.Connects();
        EXPECT_EQ(5, ServedOf(5));
        EXPECT_LE(service->Server()->OpenConnections(), size_t(Limits().maxConnections));
        EXPECT_LE(TaskCount(), tasks0 + 1);
        EXPECT_EQ(5, ServedOf(5));
    }
    // The attackers gone, their connections go too and the server serves as before.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return service->Server()->OpenConnections() == 0; }, 20000))
        << service->Server()->OpenConnections();
    EXPECT_EQ(5, ServedOf(5));
}

// Where the process may open few descriptors (a normal user's soft limit), a flood takes at most
// a quarter of them: the rest stay the program's, which can still open files and serve others.
TEST_F(WebAttackFixture, AFloodTakesAtMostAQuarterOfTheProcesssDescriptors)
{
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const rlim_t soft = rlim_t(OpenDescriptors()) + 400;
    if (was.rlim_max != RLIM_INFINITY && was.rlim_max < soft) GTEST_SKIP() << "hard limit " << was.rlim_max;
    rlimit few = was;
    few.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    kvtest::RestoreWith putBack([was] { setrlimit(RLIMIT_NOFILE, &was); });
    std::string status, detail;
    service->StopWeb();
    ASSERT_TRUE(service->StartWeb(0, status, detail)) << detail;
    port = service->BoundPort();

    // 200 silent connections from 20 addresses: within the process's limit with the server's
    // share beside them, above that share.
    slowpeer::Options o = Attacker(slowpeer::Mode::Hold, 200, 20, 20);
    o.reconnectMs = 300;
    slowpeer::SlowPeer hold(o);
    hold.Start();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return hold.Connects() >= 200; }, 20000)) << hold.Connects();
    EXPECT_LE(service->Server()->OpenConnections(), size_t(soft / 4));
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the process ran out of descriptors";
    if (fd >= 0) close(fd);
    EXPECT_EQ(5, ServedOf(5));
}

TEST_F(WebFixture, ControlCharactersInAPathCannotForgeALogLine)
{
    const std::string forged = "/a%0D%0A2024-01-01%2012:00:00%09127.0.0.9%09GET%09/forged%01x%7F";
    RawExchange(port, "GET " + forged + "?acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    RawExchange(port, "GET /b%0Ac.html?acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(service->SaveLog());
    std::string text;
    for (auto& e : fs::directory_iterator(service->LogFolder()))
        if (e.path().filename() != "2024-01-01.log") text += ReadFile(e.path().string());
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_EQ(0, std::count(text.begin(), text.end(), '\r') - 2) << text;
    EXPECT_NE(std::string::npos, text.find("\tGET\t/b%0Ac.html\r\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("\t127.0.0.9\t")) << text;
    for (char c : text) EXPECT_TRUE(c == '\t' || c == '\r' || c == '\n' || (c >= 0x20 && c != 0x7F)) << int(c);
}

// A client for a stream that reads its status line and then nothing more; from 127.0.0.<from>.
int OpenStalledStream(uint16_t port, const std::string& file, int from)
{
    // A small window: the stream fills it and the server's sending stalls.
    int fd = ConnectFrom(port, from, 4096);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET /api/playvideo.asp?file=" + URLEncode(file, false) + "&acc=pub&pwd=secret HTTP/1.0\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

// The stalled streams of the cap test must hold their places until the test lets them go: on a
// slow machine answering 40 requests can outlast the shipped stall time-out, and a stream ended by
// it would rightly give its place to a later request.
class WebCapFixture : public WebFixture {
protected:
    kv::WebLimits Limits() override
    {
        kv::WebLimits l;
        l.idleSeconds = 600;
        return l;
    }
};

TEST_F(WebCapFixture, StreamCapAdmitsEightAtOnceAndEveryEndGivesItsPlaceBack)
{
    const std::string big = storage + "video/DEV/2024-03-07/big.avi";
    WriteRecordingLongerThanBuffered(big);
    // Streams whose set-up fails (the storage list cannot be read) end, and take no place.
    service->SetStorageFolders([]() -> std::vector<std::string> { throw std::runtime_error("storage list gone"); });
    for (int i = 0; i < 12; ++i) EXPECT_EQ(-1, StatusOf(RawExchange(port, "GET /api/playvideo.asp?file=" +
                                                                           URLEncode(big, false) + "&acc=pub&pwd=secret HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(0, service->Server()->ActiveStreams());
    service->SetStorageFolders([this] { return std::vector<std::string>{storage}; });

    // 40 at once: exactly the cap is admitted, the others are told so.
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) fds.push_back(OpenStalledStream(port, big, 1 + i % 4));
    int admitted = 0, refused = 0;
    for (int fd : fds) {
        char head[13] = {};
        if (fd >= 0 && recv(fd, head, 12, MSG_WAITALL) == 12) {
            const int st = atoi(head + 9);
            admitted += st == 200;
            refused += st == 503;
        }
    }
    EXPECT_EQ(8, admitted);
    EXPECT_EQ(32, refused);
    EXPECT_EQ(8, service->Server()->ActiveStreams());
    for (int fd : fds) close(fd);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return service->Server()->ActiveStreams() == 0; }, 20000))
        << service->Server()->ActiveStreams();
    std::string r = RawExchange(port, "GET /api/playvideo.asp?file=" + URLEncode(recording, false) +
                                          "&acc=pub&pwd=secret HTTP/1.0\r\n\r\n");
    EXPECT_EQ(200, StatusOf(r));
}

TEST_F(WebFixture, ABodyPostedToAStaticTargetIsRefusedUnread)
{
    int fd = ConnectFrom(port);
    ASSERT_GE(fd, 0);
    const size_t total = size_t(200) << 20;
    const std::string head = "POST /index.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic cHViOnNlY3JldA==\r\n"
                             "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    ASSERT_EQ(ssize_t(head.size()), send(fd, head.data(), head.size(), MSG_NOSIGNAL));
    // The body goes out as fast as the server takes it, until it answers or stops reading.
    const std::string chunk(1 << 16, 'b');
    size_t sent = 0;
    std::string answer;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent < total && answer.empty() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answer.append(buf, size_t(n));
            else if (n == 0 || errno != EAGAIN) break;
        } else if (p.revents & POLLOUT) {
            ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += size_t(n);
        }
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while (answer.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(405, StatusOf(answer)) << answer.substr(0, 200);
    EXPECT_LT(sent, size_t(32) << 20) << "the server read the body it refused";
    // A form posted to an active page is still read.
    EXPECT_NE(std::string::npos, RawExchange(port, "POST /echo.asp?x=1 HTTP/1.0\r\nAuthorization: Basic cHViOnNlY3JldA==\r\n"
                                                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\ny=2")
                                      .find("[1][127.0.0.1][pub]"));
}

// A body whose length the head states twice, and differently, has no known end: the request is
// refused and the connection closed, never served with one of the lengths, so what follows the
// shorter body is never taken for a request of its own (RFC 9112, 6.3). Equal lengths state one
// length.
TEST_F(WebFixture, ContentLengthsThatDisagreeAreRefusedAndTheConnectionClosed)
{
    const std::string form = "Host: x\r\nAuthorization: Basic cHViOnNlY3JldA==\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string smuggled = "GET /test.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string both = std::to_string(3 + smuggled.size());
    struct Case { const char* why; std::string request; int status; const char* bodyHas; } cases[] = {
        {"two lengths", "POST /echo.asp?x=1 HTTP/1.1\r\n" + form + "Content-Length: 3\r\nContent-Length: " + both +
             "\r\n\r\ny=2" + smuggled, 400, ""},
        {"two lengths, the longer first", "POST /echo.asp?x=1 HTTP/1.1\r\n" + form + "Content-Length: " + both +
             "\r\nContent-Length: 3\r\n\r\ny=2" + smuggled, 400, ""},
        {"a body-less request with two lengths", "GET /index.html HTTP/1.1\r\n" + form + "Content-Length: 0\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, 400, ""},
        {"a list that disagrees", "POST /echo.asp?x=1 HTTP/1.1\r\n" + form + "Content-Length: 3, " + both + "\r\n\r\ny=2" +
             smuggled, 400, ""},
        {"the same length twice", "POST /echo.asp?x=1 HTTP/1.1\r\n" + form +
             "Content-Length: 3\r\nContent-Length: 3\r\nConnection: close\r\n\r\ny=2", 200, "[1][127.0.0.1][pub]"},
    };
    for (const auto& c : cases) {
        const std::string r = RawExchange(port, c.request);
        EXPECT_EQ(c.status, StatusOf(r)) << c.why << "\n" << r.substr(0, 300);
        EXPECT_NE(std::string::npos, r.find(c.bodyHas)) << c.why << "\n" << r.substr(0, 300);
        if (c.status == 400) {
            EXPECT_NE(std::string::npos, r.find("Connection: close")) << c.why << "\n" << r.substr(0, 300);
            // Every answer on the connection is the refusal: the smuggled request got none.
            for (size_t at = r.find("HTTP/1."); at != std::string::npos; at = r.find("HTTP/1.", at + 1))
                EXPECT_EQ(r.compare(at + 9, 3, "400"), 0) << c.why << "\n" << r;
        }
    }
}

}  // namespace
