/*
 * Publishes recordings over the built-in web server, which it creates in StartWeb and removes in
 * StopWeb and the destructor. HandleRequest checks credentials against a snapshot of the settings.
 * It streams a recording for the play endpoint, hands every other request to the server, and logs
 * those requests. Recordings are streamed as a header packet built by StreamRecording, then
 * packets that RecordingStream reads on demand from an AVI reader. Storage folders, settings and
 * the operator check are shared under FLock and copied out before use. Log lines collect in memory
 * under FLogLock until SaveLog appends them to a daily file, and PurgeLogs deletes old files.
 */
#include "online/web/publish_service.h"

#include "codec/avi_reader2.h"
#include "core/encodings.h"
#include "core/tools.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace kv {

// The loop runs over b's length, and bytes of a past its end compare as zero. A length mismatch
// sets diff to 1 before the loop, so "ab" against "abc" is false even though the first two bytes
// match.
bool ConstantTimeEquals(const std::string& a, const std::string& b)
{
    // Time depends on the length of what was sent only, never on where the texts differ.
    size_t n = b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) diff |= uint8_t(b[i] ^ (i < a.size() ? a[i] : 0));
    return diff == 0;
}

// Each control byte becomes %XX in upper-case hex: a line feed, 0x0A, becomes "%0A". Other bytes,
// including those above 0x7F, are copied unchanged.
std::string LogText(const std::string& text)
{
    // A decoded path may hold any byte: a line break in it would forge a line of the log.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

namespace {
// Returns a day count from a fixed origin; callers only subtract two results, so the origin
// cancels out.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}
}  // namespace

// A plain number of at least 1 is taken as a day count and returned as is. Otherwise the text must
// be exactly "Y-M-D h:m:s". Any trailing character fills tail, sscanf returns 7, and the result is
// 0. The value counts days since 1899-12-30 plus the fraction of the day: "1899-12-31 12:00:00"
// gives 1.5.
double PublishStartTime(const std::string& Text)
{
    char* end = nullptr;
    if (!Text.empty()) {
        double v = strtod(Text.c_str(), &end);
        if (end && *end == 0 && v >= 1) return v;
    }
    int y, mo, d, h, mi, s;
    char tail;
    if (sscanf(Text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return 0;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return 0;
    int64_t days = DaysFromCivil(y, unsigned(mo), unsigned(d)) - DaysFromCivil(1899, 12, 30);
    return double(days) + (h * 3600 + mi * 60 + s) / 86400.0;
}

}  // namespace kv

namespace {

// Writes the value as four little-endian bytes: 0x01020304 becomes 04 03 02 01.
void PutI32(std::string& s, int32_t v)
{
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) s += char((u >> (8 * i)) & 0xFF);
}

void Trailer(std::string& s)
{
    PutI32(s, 422);
    PutI32(s, 422);
}

// Layout: a zero byte, the data length as four bytes, the first three characters of tag, the data,
// then the trailer. tag must therefore have at least three characters.
std::string ControlPacket(const char* tag, const std::string& data = {})
{
    std::string s;
    s += char(0);
    PutI32(s, int32_t(data.size()));
    s.append(tag, 3);
    s += data;
    Trailer(s);
    return s;
}

// Packets of one recording, produced as the connection drains them.
class RecordingStream : public kv::WebStream {
public:
    // first is sent before anything from the reader. Without a reader, the stream ends after
    // first, which is how error packets are sent.
    explicit RecordingStream(std::string first, std::unique_ptr<TAviReader2> reader = nullptr)
        : FBuf(std::move(first)), FReader(std::move(reader)) {}

    // FBuf is refilled one packet at a time, only once everything in it has been copied out. A
    // return of 0 means the stream has ended.
    long Read(uint8_t* buf, size_t max) override
    {
        while (FPos >= FBuf.size()) {
            FBuf.clear();
            FPos = 0;
            if (!FReader || !Next()) return 0;
        }
        size_t n = std::min(max, FBuf.size() - FPos);
        memcpy(buf, FBuf.data() + FPos, n);
        FPos += n;
        return long(n);
    }

private:
    // One packet into FBuf; false when both streams have ended.
    bool Next()
    {
        TAviReader2& r = *FReader;
        while (!r.VideoEnded() || !r.AudioEnded()) {
            // Audio goes first when it is behind the video, or when the video has ended, which
            // keeps the two streams interleaved by time.
            if (!r.AudioEnded() && (r.GetAudioTime() < r.GetVideoTime() || r.VideoEnded())) {
                int size = 0;
                const uint8_t* d = r.ReadAudioBlock(size);
                // A failed audio read sends nothing; the loop continues after SeekAudio(-1).
                if (!d || size <= 0) { r.SeekAudio(-1); continue; }
                FBuf += char(2);
                PutI32(FBuf, size);
                PutI32(FBuf, r.AudioPosition());
                FBuf.append(reinterpret_cast<const char*>(d), size_t(size));
                Trailer(FBuf);
                return true;
            }
            if (!r.VideoEnded()) {
                int size = 0, index = -1;
                const uint8_t* d = r.ReadVideoFrame(size, index);
                if (d && size > 0) {
                    FBuf += char(1);
                    PutI32(FBuf, size);
                    PutI32(FBuf, index);
                    FBuf.append(reinterpret_cast<const char*>(d), size_t(size));
                    Trailer(FBuf);
                }
                // The reader advances past the frame it returned; if no frame index came back, it
                // moves with SeekVideo(-1), and a failed read leaves FBuf empty so the loop tries
                // again.
                if (index >= 0) r.SeekVideo(index + 1, false);
                else r.SeekVideo(-1, false);
                if (!FBuf.empty()) return true;
            }
        }
        return false;
    }

    std::string FBuf;
    size_t FPos = 0;
    std::unique_ptr<TAviReader2> FReader;
};

// Local date as "YYYY-MM-DD", used as the name of the day's log file.
std::string Today()
{
    time_t t = time(nullptr);
    struct tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return b;
}

}  // namespace

TPublishService::TPublishService(const std::string& WebRoot, const std::string& AlarmDb, kv::WebLimits Limits)
    : FWebRoot(WebRoot), FAlarmDb(AlarmDb), FLimits(Limits)
{
}

TPublishService::~TPublishService() { StopWeb(); }

void TPublishService::SetSettings(const TPublishSettings& Settings)
{
    std::lock_guard<std::mutex> g(FLock);
    FSettings = Settings;
}

TPublishSettings TPublishService::Settings() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FSettings;
}

void TPublishService::SetStorageFolders(FoldersFn Folders)
{
    std::lock_guard<std::mutex> g(FLock);
    FFolders = std::move(Folders);
}

void TPublishService::SetOperatorCheck(OperatorCheckFn Check)
{
    std::lock_guard<std::mutex> g(FLock);
    FOperatorCheck = std::move(Check);
}

void TPublishService::SetLanAddr(const std::string& Addr)
{
    FLanAddr = Addr;
    if (FServer) FServer->SetLanAddr(Addr);
}

// If the server is already running it is left as is; otherwise it is rebuilt with a handler, a
// data filter and a row source that all call back into this object.
bool TPublishService::StartWeb(int Port, std::string& Status, std::string& Detail)
{
    if (FServer && FServer->IsActive()) { Status = "IDS_WEBSERVER_OK"; return true; }
    FServer = std::make_unique<TAspWebServer>(
        [this](TAspWebServer& s, const kv::WebRequest& rq, kv::WebResponse& rs) { HandleRequest(s, rq, rs); },
        Port, FWebRoot, FLimits);
    // A data path is allowed only when it lies inside one of the canonical storage folders. The
    // folder callback is copied under the lock and then called outside it.
    FServer->SetDataFilter([this](const std::string& canonical) {
        FoldersFn folders;
        {
            std::lock_guard<std::mutex> g(FLock);
            folders = FFolders;
        }
        if (!folders) return false;
        std::error_code ec;
        for (const auto& f : folders()) {
            fs::path c = fs::weakly_canonical(f, ec);
            if (!ec && !c.empty() && kv::PathInside(c.string(), canonical)) return true;
        }
        return false;
    });
    FServer->SetRows([this] { return RecRows(); });
    FServer->SetLanAddr(FLanAddr);
    return FServer->Start(Status, Detail);
}

void TPublishService::StopWeb()
{
    if (FServer) FServer->Stop();
    FServer.reset();
}

bool TPublishService::Authorized(const kv::WebRequest& Request, const TPublishSettings& s) const
{
    // Basic authentication credentials take priority; the acc and pwd query parameters are used
    // only when the request has none.
    std::string user = Request.hasUser ? Request.user : Request.Param("acc");
    std::string pwd = Request.hasUser ? Request.password : Request.Param("pwd");
    if (s.UserOpe) {
        OperatorCheckFn check;
        {
            std::lock_guard<std::mutex> g(FLock);
            check = FOperatorCheck;
        }
        // An operator without a password (the seeded "admin" has none) never signs in from afar.
        return check && !user.empty() && !pwd.empty() && check(user, pwd);
    }
    // An empty publishing account opens nothing: recordings never go out unprotected.
    if (s.Account.empty()) return false;
    // Both comparisons always run before their results are combined, so the time taken does not
    // show which of the two failed.
    bool userOk = kv::ConstantTimeEquals(user, s.Account);
    bool pwdOk = kv::ConstantTimeEquals(pwd, s.Password);
    return userOk && pwdOk;
}

void TPublishService::HandleRequest(TAspWebServer& Server, const kv::WebRequest& Request, kv::WebResponse& Response)
{
    // This one document is served before the credential check, and only when it resolves to a
    // regular file.
    if (strcasecmp(Request.document.c_str(), "/test.txt") == 0) {
        int status = 200;
        std::string p = Server.ResolveDocument(Request.document, status);
        std::error_code ec;
        if (status != 200 || !fs::is_regular_file(p, ec)) {
            Response.status = 404;
            Response.contentType = "text/html";
            Response.body = kv::WebErrorPage("Not Found");
            return;
        }
        Response.filePath = p;   // no content type, as the page always was
        return;
    }
    TPublishSettings s = Settings();
    if (!Authorized(Request, s)) {
        std::string realm;
        // The title is placed inside a quoted header value, so quotes and backslashes get a
        // backslash in front of them.
        for (char c : s.AppTitle) {
            if (c == '"' || c == '\\') realm += '\\';
            realm += c;
        }
        Response.status = 401;
        Response.contentType = "text/html";
        Response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
        Response.body = kv::WebErrorPage("Authentication failed");
        return;
    }
    if (strcasecmp(Request.document.c_str(), "/api/playvideo.asp") == 0) {
        // Admitted and counted in one step; the slot goes back however the stream ends, also
        // when setting it up fails.
        std::unique_ptr<kv::StreamSlot> slot = Server.AdmitStream();
        if (!slot) {
            Response.status = 503;
            Response.contentType = "text/html";
            Response.body = kv::WebErrorPage("Service Unavailable");
            return;
        }
        std::string start = Request.Param("start");
        char* end = nullptr;
        long v = strtol(start.c_str(), &end, 10);
        // A start that is empty, not a whole number or outside the 32-bit range becomes frame 0;
        // "12x" gives 0.
        int startFrame = (!start.empty() && end && *end == 0 && v >= INT32_MIN && v <= INT32_MAX) ? int(v) : 0;
        Response.stream = StreamRecording(Request.Param("file"), startFrame);
        Response.slot = std::move(slot);
        Response.status = 200;
        Response.contentType = "application/x-oleobject";
        return;
    }
    Server.CommandGet(Request, Response);
    // Only requests passed to the server are logged here; the test file, refused requests and
    // playback streams are not.
    AddLogLine(kv::LogText(Request.clientAddr) + "\t" + kv::LogText(Request.method) + "\t" + kv::LogText(Request.document));
}

bool TPublishService::IsPublishedRecording(const std::string& File, std::string& Canonical) const
{
    std::error_code ec;
    // The path must be absolute and end in ".avi", in any case. After canonicalizing, it must lie
    // inside a storage folder and be a regular file.
    if (File.empty() || File[0] != '/') return false;
    fs::path c = fs::weakly_canonical(File, ec);
    if (ec) return false;
    std::string ext = c.extension().string();
    if (strcasecmp(ext.c_str(), ".avi") != 0) return false;
    FoldersFn folders;
    {
        std::lock_guard<std::mutex> g(FLock);
        folders = FFolders;
    }
    if (!folders) return false;
    for (const auto& f : folders()) {
        fs::path fc = fs::weakly_canonical(f, ec);
        if (!ec && !fc.empty() && kv::PathInside(fc.string(), c.string())) {
            if (!fs::is_regular_file(c, ec)) return false;
            Canonical = c.string();
            return true;
        }
    }
    return false;
}

std::unique_ptr<kv::WebStream> TPublishService::StreamRecording(const std::string& File, int Start)
{
    std::string path;
    // Failures still give a 200 response; the client learns of them through a control packet.
    if (!IsPublishedRecording(File, path)) return std::make_unique<RecordingStream>(ControlPacket("NNF"));
    auto reader = std::make_unique<TAviReader2>();
    if (!reader->Open(path)) return std::make_unique<RecordingStream>(ControlPacket("ENF"));
    std::string info;
    // Header data: video handler, frame count, bitmap format, fps, audio handler, sample count,
    // wave format, a turned flag, and then the start time as the raw 8 bytes of a double.
    PutI32(info, reader->VideoHandler());
    PutI32(info, reader->VideoFrames());
    // Without a stream its format is 40 (18) zero bytes.
    kv::BitmapInfoHeader bih = reader->VideoFormat();
    if (reader->VideoHandler() == -1) info.append(sizeof bih, '\0');
    else info.append(reinterpret_cast<const char*>(&bih), sizeof bih);
    PutI32(info, reader->Fps());
    PutI32(info, reader->AudioHandler());
    PutI32(info, reader->AudioSamples());
    kv::WaveFormatEx wf = reader->AudioFormat();
    if (reader->AudioHandler() == -1) info.append(sizeof wf, '\0');
    else info.append(reinterpret_cast<const char*>(&wf), sizeof wf);
    info += char(reader->Turned() ? 1 : 0);
    double t = kv::PublishStartTime(reader->ReadTextValue("STARTTIME:"));
    info.append(reinterpret_cast<const char*>(&t), 8);
    std::string first = ControlPacket("ANF", info);

    reader->SeekVideo(Start, true);
    // Audio is moved to match the first video frame only when there is an audio format and the
    // start is past 0. For audio type 3 the video time is used directly; otherwise it is converted
    // to a sample position, so 2000 at 8000 Hz gives 16000.
    if (reader->AudioFormat().wBitsPerSample != 0 && Start > 0) {
        int64_t vt = reader->GetVideoTime();
        int64_t pos = reader->AudioType() == 3 ? vt : vt * int64_t(reader->AudioFormat().nSamplesPerSec) / 1000;
        reader->SeekAudio(int(pos));
    }
    return std::make_unique<RecordingStream>(std::move(first), std::move(reader));
}

// Month, day and hour are written without zero padding, while minutes and seconds are padded. Once
// the list grows past kMaxLogLines, the oldest lines are dropped.
void TPublishService::AddLogLine(const std::string& Line)
{
    time_t t = time(nullptr);
    struct tm tm{};
    localtime_r(&t, &tm);
    char b[64];
    snprintf(b, sizeof b, "%d-%d-%d %d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    std::lock_guard<std::mutex> g(FLogLock);
    FLog.push_back(std::string(b) + "\t" + Line);
    while (FLog.size() > kMaxLogLines) FLog.pop_front();
}

size_t TPublishService::PendingLogLines() const
{
    std::lock_guard<std::mutex> g(FLogLock);
    return FLog.size();
}

bool TPublishService::SaveLog()
{
    std::lock_guard<std::mutex> g(FLogLock);
    // With nothing pending, the call succeeds without creating a file.
    if (FLog.empty()) return true;
    std::error_code ec;
    fs::create_directories(LogFolder(), ec);
    // Lines are appended with CRLF endings to the file named for the current local date.
    std::ofstream f(LogFolder() + "/" + Today() + ".log", std::ios::app | std::ios::binary);
    if (!f) return false;
    for (const auto& l : FLog) f << l << "\r\n";
    f.flush();
    if (!f) return false;   // the lines stay for the next save
    FLog.clear();
    return true;
}

void TPublishService::PurgeLogs(int Days, const std::string& TodayIso)
{
    SaveLog();
    int y, m, d;
    if (sscanf(TodayIso.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    // The day of the month may go to zero or below; timegm normalizes tm in place, so day 5 minus
    // 10 days lands in the previous month.
    tm.tm_mday = d - Days;
    tm.tm_hour = 12;
    timegm(&tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d.log", &tm);
    std::string limit = b;
    std::error_code ec;
    for (fs::directory_iterator it(LogFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".log") != 0) continue;
        // Names are compared as strings, and "YYYY-MM-DD.log" names sort by date, so every .log
        // file that sorts before the limit is deleted.
        if (name < limit) fs::remove(it->path(), ec);
    }
}

std::vector<std::vector<std::pair<std::string, std::string>>> TPublishService::RecRows() const
{
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    sqlite3* db = nullptr;
    // sqlite3 may return a handle even when opening fails, so it is closed here too; a database
    // that cannot be opened gives no rows.
    if (sqlite3_open_v2(FAlarmDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // The newest 1000 recordings, newest first.
    if (sqlite3_prepare_v2(db, "SELECT devid, filename, filesize, dt FROM rec ORDER BY dt DESC LIMIT 1000", -1, &st,
                           nullptr) == SQLITE_OK) {
        auto text = [&](int i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string file = text(1);
            // rec.devname repeats the device id. rec.data carries the file path encrypted and
            // hex-encoded, and rec.play carries it URL-encoded with playback starting at frame 0.
            rows.push_back(std::vector<std::pair<std::string, std::string>>{{"rec.devid", text(0)},
                            {"rec.devname", text(0)},
                            {"rec.dt", text(3)},
                            {"rec.size", TTools::SizeToText(sqlite3_column_int64(st, 2))},
                            {"rec.name", fs::path(file).filename().string()},
                            {"rec.data", "/:Data?file=ENC" + StrToHexStr(Encrypt(file, kv::cipher::kSettingsKey))},
                            {"rec.play", "/api/playvideo.asp?file=" + URLEncode(file, false) + "&start=0"}});
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}
