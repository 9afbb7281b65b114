/*
 * Streams MJPEG pictures from a camera over HTTP, one TCP connection at a time. Execute loops
 * while the thread runs: it idles while video is not wanted, otherwise it runs one connection and,
 * when that ends in a refusal or failure, pauses. RunConnection publishes its socket in FSocket
 * under FSockLock so that ShutdownSockets on another thread can break a blocked receive. It sends
 * the GET built by BuildRequest and parses the response head; it refuses a 401 answer, and for
 * type 906 it refuses a head without a vendor word. Body bytes then pass through the chunk
 * decoder, the alarm scanner and the JPEG cutter into Picture, which announces, delivers and paces
 * each picture.
 */
#include "devices/video_thread_vilar.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/encodings.h"
#include "core/settings.h"
#include "devices/call_url_thread.h"
#include "devices/dev_type_table.h"
#include "devices/mjpeg_stream.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/strings.h"
#include "platform/date_time.h"

namespace {

// The search resumes after the inserted text, so a value that itself contains the token is not
// expanded again; "$USERNAME$" replaced by "a$USERNAME$" yields a single "a$USERNAME$".
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

TVilarTimings& VilarTimings() {
    static TVilarTimings t;
    return t;
}

TVideoThread_Vilar::TVideoThread_Vilar(const std::string& Host, int DevType, const std::string& User,
                                       const std::string& Password, bool CreateSuspended)
    : TVideoThread_Jpeg(Host, User, Password, CreateSuspended), FDevType(DevType) {}

TVideoThread_Vilar::~TVideoThread_Vilar() {
    Terminate();
    ShutdownSockets();
    Join();
}

void TVideoThread_Vilar::ShutdownSockets() {
    std::lock_guard<std::mutex> g(FSockLock);
    if (FSocket) FSocket->Shutdown();
}

// Splits the option on commas, trims blanks at both ends and drops empty words: " abc , ,def"
// gives "abc" and "def". An empty or missing option gives no words, and so does a missing option
// file.
std::vector<std::string> TVideoThread_Vilar::VendorWords() {
    std::vector<std::string> out;
    if (!GOptionIni) return out;
    const std::string text = GOptionIni->ReadString("Vilar", "VendorWords", "");
    size_t start = 0;
    // The loop also runs at start == size, so a trailing comma is handled; the npos check below is
    // what ends it.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        std::string w = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!w.empty() && w.front() == ' ') w.erase(0, 1);
        while (!w.empty() && w.back() == ' ') w.pop_back();
        if (!w.empty()) out.push_back(w);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string TVideoThread_Vilar::BuildRequest(const std::string& Path, const std::string& User,
                                             const std::string& Password) {
    // The path comes from the type table; a line break in it would add headers.
    if (Path.find_first_of("\r\n") != std::string::npos) return "";
    // Leading slashes are stripped because one is written back in front, so "//video.cgi" still
    // becomes "GET /video.cgi".
    std::string path = Path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Values put into the path are percent-encoded: a blank, "&" or a line break in a login
    // cannot change the request.
    ReplaceAll(path, "$USERNAME$", kv::PercentEncode(User));
    ReplaceAll(path, "$USERPWD$", kv::PercentEncode(Password));
    // The cameras expect one "=" after the Base64 text, whatever its own padding.
    return "GET /" + path + " HTTP/1.1\r\nConnection: Keep-Alive\r\nHost:\r\nAuthorization: Basic " +
           kv::EncodeBase64Line(User + ":" + Password) + "=\r\n\r\n";
}

int TVideoThread_Vilar::PTZ(int, int, int, int Command, int, int, uint8_t, int) {
    // "-1" is the default when the table has no entry for this command; the command is then
    // answered with 0 and nothing is sent.
    const std::string v = TDevTypeTable::ReadString(FDevType, "ptz_" + std::to_string(Command), "-1");
    if (v.empty() || v == "-1" || v.find_first_of("\r\n") != std::string::npos) return 0;
    std::string url = FAddress + ":" + std::to_string(FPort) + v;
    if (kv::LowerCase(url).rfind("http://", 0) != 0) url = "http://" + url;
    // The URL thread resolves and connects, never the caller (often the UI thread).
    TCallUrlThread::Create(url, FUser, FPassword, 5000, FAddress + ":" + std::to_string(FPort));
    return 1;
}

void TVideoThread_Vilar::Execute() {
    try {
        // The interval is fixed for the thread's life; a rate of 0 or less means no pacing.
        const double rate = FRequestedRate.load();
        // For example, a rate of 4 gives 250 ms between pictures and 0.3 gives 3333 ms.
        const int interval = rate > 0 ? static_cast<int>(std::lround(1000.0 / rate)) : 0;
        while (!Terminated()) {
            if (!FVideoWanted.load() || FAddress.empty()) {
                DoStatusText("");
                SleepMs(VilarTimings().IdleStepMs);
                continue;
            }
            const TEnd end = RunConnection(interval);
            // Only a refusal or a failed connection pauses; Again reconnects at once and Stop lets
            // the loop test Terminated.
            if (end == TEnd::Pause) PauseSteps(VilarTimings().PauseSteps, VilarTimings().PauseStepMs);
        }
    } catch (...) {
        kv::DebugLog("mjpeg thread: unexpected exception");
    }
    {
        // The socket is dropped before the disconnect event fires, so a listener that reacts to
        // the event no longer finds an open connection.
        std::lock_guard<std::mutex> g(FSockLock);
        FSocket.reset();
    }
    ThreadFinished();
    RaiseDisconnected();
}

TVideoThread_Vilar::TEnd TVideoThread_Vilar::RunConnection(int IntervalMs) {
    const auto& t = VilarTimings();
    DoStatusText("IDS_RECEIVING");
    FSessionState = 1;
    // The socket is published before any blocking call. The Terminated check after it covers a
    // shutdown that ran before publication and so found no socket to shut.
    auto sock = std::make_shared<kv::TcpSocket>();
    {
        std::lock_guard<std::mutex> g(FSockLock);
        FSocket = sock;
    }
    // Closes and unpublishes the socket on every return path, including the early Stop and Pause
    // returns.
    struct Drop {
        TVideoThread_Vilar& T;
        ~Drop() {
            std::lock_guard<std::mutex> g(T.FSockLock);
            if (T.FSocket) T.FSocket->Close();
            T.FSocket.reset();
        }
    } drop{*this};
    if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
    // Counts attempts, including those that fail to connect.
    FConnections.fetch_add(1);
    const std::string request =
        BuildRequest(TDevTypeTable::ReadString(FDevType, "video", ""), FUser, FPassword);
    if (request.empty() || !sock->Connect(FAddress, static_cast<uint16_t>(FPort), t.ConnectMs) ||
        !sock->SendAll(request, t.ReadMs)) {
        // A failure caused by a shutdown is not reported as a connection error.
        if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
        DoStatusText("IDS_ERR_CONNECT_DEV");
        return TEnd::Pause;
    }
    FConnected = false;
    FDelivered = false;
    TJpegCutter cutter;
    TChunkDecoder chunks;
    TAlarmFieldScanner alarms;
    std::string headBuf, rest;
    TMjpegHead head;
    bool haveHead = false;
    // Large reads: a picture takes a few receives, not one for every 16 KB.
    std::vector<uint8_t> buf(128 * 1024), plain;
    // Returns false when the chunked framing is broken, which ends the connection. Everything
    // after the head goes through here, including bytes that arrived with the head.
    auto feed = [&](const uint8_t* d, size_t n) -> bool {
        const uint8_t* data = d;
        size_t len = n;
        if (head.Chunked) {
            plain.clear();
            if (!chunks.Feed(d, n, plain)) return false;
            data = plain.data();
            len = plain.size();
        }
        if (len > 14 && alarms.Feed(reinterpret_cast<const char*>(data), len))
            RaiseAlarm(true, TRIGGER_INPUT, TAlarmInfo{}, kv::Now());
        cutter.Feed(data, len, [&](const uint8_t* p, size_t l) { Picture(p, l, IntervalMs); });
        // Keeps the largest size an unfinished picture ever reached, across all connections.
        if (cutter.Largest() > FLargestPending.load()) FLargestPending = cutter.Largest();
        return true;
    };
    for (;;) {
        if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
        const long n = sock->Recv(buf.data(), buf.size(), t.ReadMs);
        // Checked again after the receive, because ShutdownSockets makes Recv return early and its
        // result must not be taken as a stream end.
        if (Terminated() || !FVideoWanted.load()) return TEnd::Stop;
        if (n <= 0) break;
        if (!haveHead) {
            // A negative result is an unusable head. Zero means the head is still incomplete, and
            // the bytes so far stay in headBuf. Otherwise the head is parsed, and rest holds the
            // body bytes received with it.
            const int r = ParseMjpegHead(headBuf, reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n),
                                         head, rest);
            if (r < 0) break;
            if (r == 0) continue;
            haveHead = true;
            headBuf.clear();
            if (head.Status == 401) {
                DoStatusText("IDS_ERR_ACCESSAUTH");
                return TEnd::Pause;
            }
            if (FDevType == 906 && !MjpegVendorMatches(head.Text, VendorWords())) {
                DoStatusText("IDS_ERR_ILLEGALDEV");
                return TEnd::Pause;
            }
            if (alarms.Feed(head.Text.data(), head.Text.size()))
                RaiseAlarm(true, TRIGGER_INPUT, TAlarmInfo{}, kv::Now());
            // The head was scanned as a whole, so the scanner is reset before it sees the body.
            alarms.Reset();
            DoStatusText("IDS_STARTRECV");
            // Pacing starts 100 ms after the head, so with a 250 ms interval the first picture is
            // held until 350 ms after the head.
            FPaceTick = kv::TickCountMs() + 100;
            FStat.Reset();
            if (!rest.empty() && !feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())) break;
            continue;
        }
        if (!feed(buf.data(), static_cast<size_t>(n))) break;
    }
    // End of data, a time-out or a broken stream.
    DoStatusText("IDS_NOREMOTEDATA");
    FSessionState = 6;
    // A camera that accepts and closes at once would otherwise be called in a tight loop.
    return FDelivered ? TEnd::Again : TEnd::Pause;
}

void TVideoThread_Vilar::Picture(const uint8_t* Data, size_t Len, int IntervalMs) {
    FPictures.fetch_add(1);
    // A picture is counted even when AnnounceJpeg refuses it; only an accepted one marks the
    // connection as connected and delivered. !FConnected tells AnnounceJpeg that this is the first
    // picture of the connection.
    if (!AnnounceJpeg(Data, Len, !FConnected, WAVEFORMATEX{})) return;
    FConnected = true;
    RaiseVideoSample(static_cast<int>(FPictures.load()), Data, kv::Now(), true, static_cast<int>(Len));
    FDelivered = true;
    FSessionState = 5;
    Statistics(Len, VilarTimings().StatisticsMs);
    if (IntervalMs > 0) {
        // The pace tick moves to the time after the wait, so intervals are measured from one
        // delivery to the next. A picture that is already late is delivered without any wait.
        const uint64_t due = FPaceTick + static_cast<uint64_t>(IntervalMs);
        const uint64_t now = kv::TickCountMs();
        if (due > now) SleepMs(static_cast<int>(due - now));
        FPaceTick = kv::TickCountMs();
    }
}
