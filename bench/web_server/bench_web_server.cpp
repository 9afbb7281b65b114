// Requests per second and p99 latency of the built-in web server (wrk on loopback) for a static
// file, an active page and the 401 answer; the static file again while a trickling and a holding
// attacker work on the server; and the recording stream's throughput.
// --smoke: one short pass of each.

#include "codec/avi_writer.h"
#include "codec/jpeg.h"
#include "online/web/publish_service.h"
#include "tools/slowpeer/slow_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Runs a shell command and answers everything it printed on stdout. stderr is included only where
// the command redirects it, as the wrk calls do with 2>&1. An empty answer means either no output
// or a failed popen.
static std::string RunCmd(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Answers the text from the first occurrence of key up to the next newline, or "?" when key is
// absent. On a last line without a newline, e is npos and substr takes the rest.
static std::string Line(const std::string& text, const std::string& key)
{
    size_t p = text.find(key);
    if (p == std::string::npos) return "?";
    size_t e = text.find('\n', p);
    return text.substr(p, e - p);
}

int main(int argc, char** argv)
{
    // Only the first argument is checked; any other argument runs the full-length pass.
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    // The process id keeps concurrent runs apart, and the whole tree is removed at the end.
    std::string dir = fs::temp_directory_path() / ("kvbench_web_" + std::to_string(getpid()));
    fs::create_directories(dir + "/WWWVideo");
    fs::create_directories(dir + "/data/video/DEV");
    std::ofstream(dir + "/WWWVideo/index.html") << std::string(4096, 'x');
    // An active page with two server-side expressions, so that run measures page evaluation as
    // well as file serving.
    std::ofstream(dir + "/WWWVideo/Index.asp") << "<html><%= SERVER_SOFTWARE %> <%= q:x %></html>";

    // A recording of 720p-sized pictures: 250 frames at 25 per second with PCM sound.
    std::string rec = dir + "/data/video/DEV/bench.avi";
    {
        kv::AviWriter w;
        kv::AviWriter::VideoParams vp;
        vp.width = 1280;
        vp.height = 720;
        vp.handler = kv::MakeFourCC('M', 'J', 'P', 'G');
        kv::AviWriter::AudioParams ap;
        w.Open(rec, vp, &ap);
        std::vector<uint8_t> bgr(size_t(1280) * 720 * 3);
        // A varying byte pattern rather than a flat colour, so the JPEG is not a near-empty
        // picture. This one encoded picture is then written for every frame.
        for (size_t k = 0; k < bgr.size(); ++k) bgr[k] = uint8_t((k * 31) ^ (k >> 9));
        std::vector<uint8_t> jpg;
        kv::EncodeJpeg(bgr.data(), 1280, 720, 1280 * 3, false, jpg);
        std::vector<uint8_t> pcm(640);
        // The full run writes 250 frames at 25 per second, a 10-second recording; the smoke pass
        // writes 25.
        int frames = smoke ? 25 : 250;
        for (int i = 0; i < frames; ++i) {
            w.WriteVideoAt(i, jpg.data(), uint32_t(jpg.size()));
            w.WriteAudio(pcm.data(), uint32_t(pcm.size()));
        }
        // The recording must be closed, with its headers finished, before the server streams it
        // below.
        w.Close();
    }

    TPublishService service(dir + "/WWWVideo", dir + "/alarm.db");
    TPublishSettings s;
    s.Account = "pub";
    s.Password = "secret";
    service.SetSettings(s);
    service.SetStorageFolders([&] { return std::vector<std::string>{dir + "/data"}; });
    std::string status, detail;
    // Port 0 lets the system pick a free port, and BoundPort answers the one actually bound.
    if (!service.StartWeb(0, status, detail)) {
        std::fprintf(stderr, "cannot listen: %s\n", detail.c_str());
        return 1;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(service.BoundPort());

    // command -v prints a path only when wrk is found, so any output means wrk is installed.
    bool haveWrk = RunCmd("command -v wrk").size() > 0;
    std::string dur = smoke ? "1s" : "10s";
    const char* targets[][2] = {{"static file", "/index.html?acc=pub&pwd=secret"},
                                {"active page", "/Index.asp?acc=pub&pwd=secret&x=1"},
                                {"refused (401)", "/index.html"}};
    for (auto& t : targets) {
        if (!haveWrk) { std::printf("%-14s wrk not installed\n", t[0]); continue; }
        // Uses 2 threads and 16 connections for dur. The URL is single-quoted because its &
        // characters would otherwise split the shell command.
        std::string out = RunCmd("wrk -t2 -c16 -d" + dur + " --latency '" + base + t[1] + "' 2>&1");
        std::printf("%-14s %s | %s\n", t[0], Line(out, "Requests/sec").c_str(), Line(out, " 99%").c_str());
    }

    // A well-behaved client while attacked: 64 connections from 4 addresses sending a byte every
    // 5 s, and 3000 silent connections from 100 addresses made again whenever they are closed.
    if (haveWrk) {
        slowpeer::Options t;
        t.port = service.BoundPort();
        t.mode = slowpeer::Mode::Trickle;
        t.count = 64;
        t.firstAddr = 10;
        t.addresses = 4;
        t.intervalMs = 5000;
        // h starts as a copy of t, so it keeps port and intervalMs and changes only the fields set
        // below.
        slowpeer::Options h = t;
        h.mode = slowpeer::Mode::Hold;
        h.count = smoke ? 300 : 3000;
        h.firstAddr = 20;
        h.addresses = 100;
        h.reconnectMs = 200;
        slowpeer::SlowPeer trickle(t), hold(h);
        trickle.Start();
        hold.Start();
        // Waits at most 100 × 50 ms = 5 s for the holding peers to reach their connection count
        // before measuring.
        for (int i = 0; i < 100 && hold.Connects() < h.count; ++i) usleep(50000);
        std::string out = RunCmd("wrk -t2 -c16 -d" + dur + " --latency '" + base + "/index.html?acc=pub&pwd=secret' 2>&1");
        // wrk prints a "Socket errors" line only when there were some.
        const std::string errors = out.find("Socket errors") == std::string::npos ? "no socket errors" : Line(out, "Socket errors");
        std::printf("%-14s %s | %s | %s | %s | attackers: %d trickling, %d holding (%d connects), %zu open on the server\n",
                    "attacked", Line(out, "Requests/sec").c_str(), Line(out, " 99%").c_str(),
                    Line(out, "requests in").c_str(), errors.c_str(), trickle.Open(), hold.Open(), hold.Connects(),
                    service.Server()->OpenConnections());
        trickle.Stop();
        hold.Stop();
    }

    // Stream throughput: one client reading a whole recording as fast as loopback allows.
    int rounds = smoke ? 1 : 5;
    uint64_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(service.BoundPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection ends the rounds early, and the rate is still printed from what was
        // read.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { close(fd); break; }
        // An HTTP/1.0 request, so the server closes the connection after the stream and recv then
        // answers 0. The response headers are counted in bytes too.
        std::string req = "GET /api/playvideo.asp?file=" + rec + "&start=0&acc=pub&pwd=secret HTTP/1.0\r\n\r\n";
        (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) bytes += uint64_t(n);
        close(fd);
    }
    // The elapsed time includes connecting and sending each request, not only the transfer.
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stream         %.1f MB/s (%d recordings, %.1f MB)\n", bytes / sec / 1e6, rounds, bytes / 1e6);
    service.StopWeb();
    fs::remove_all(dir);
    return 0;
}
