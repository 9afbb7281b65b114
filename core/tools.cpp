/*
 * Implements the static TTools helpers over the platform. Folders are created, deleted and listed
 * through std::filesystem, and masks are matched with fnmatch. Disk figures come from statvfs, and
 * standard folders from Qt. It also formats sizes and times, decodes DIB pixels, and wraps the
 * stored-password helpers so any exception becomes "". HttpGet is kv::GetText with the options
 * HttpGetOptions builds. GetText drives one libcurl easy handle into a capped sink and decides
 * afterwards whether a cut body still counts. The only shared state is the atomic byte cap those
 * options read.
 */
#include "core/tools.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>

#include <curl/curl.h>

#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QUuid>

#include "core/encodings.h"
#include "core/settings.h"
#include "platform/desktop/desktop_services.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/strings.h"

#ifndef KV_APP_VERSION
#define KV_APP_VERSION "2.0.0.0"
#endif

namespace fs = std::filesystem;

namespace {

// Read by each HttpGetOptions call; atomic so SetHttpGetCap may run on another thread.
std::atomic<size_t> g_httpGetCap{512000};

std::vector<std::string> SplitMasks(const std::string& masks) {
    std::vector<std::string> out;
    // ";" wins when present, so "*.txt|*.log;*.ini" gives "*.txt|*.log" and "*.ini". Entries are
    // trimmed and empty ones dropped, so "*.txt; ;*.log" gives two masks.
    TTools::SplitString(masks, masks.find(';') != std::string::npos ? ";" : "|", out);
    for (auto& m : out) m = kv::Trim(m);
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
    return out;
}

bool MaskMatches(const std::string& mask, const std::string& name) {
    // Windows masks ignore case, and "*.*" also matches names without a dot.
    const std::string m = mask == "*.*" ? "*" : mask;
    // Without FNM_PERIOD a leading dot is an ordinary character, so "*" also matches names such as
    // ".cfg".
    return ::fnmatch(m.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Dotted numbers compared part by part; a missing or non-numeric part counts 0.
int CompareDotted(const std::string& a, const std::string& b) {
    std::vector<std::string> pa, pb;
    TTools::SplitString(a, ".", pa);
    TTools::SplitString(b, ".", pb);
    // A part must be all digits after trimming, and at most 18 of them so v stays inside long
    // long; anything else counts 0. So "1.10" beats "1.9", "1.2" equals "1.2.0", and "1.2b" equals
    // "1.0".
    auto value = [](const std::vector<std::string>& parts, size_t i) -> long long {
        if (i >= parts.size()) return 0;
        const std::string t = kv::Trim(parts[i]);
        if (t.empty() || t.size() > 18) return 0;
        long long v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return 0;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        long long x = value(pa, i), y = value(pb, i);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

// The full flag records that the cap was hit, which lets GetText tell a cut body from a real write
// failure.
struct HttpSink {
    std::string data;
    size_t cap = 0;
    bool full = false;
};

// The stop test of GetText. A body that is in whole has nothing left to cut: the transfer's end
// still runs this test, and the answer then counts.
int StopTextGet(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    if (dltotal > 0 && dlnow >= dltotal) return 0;
    return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// libcurl aborts with CURLE_WRITE_ERROR when the return differs from the byte count. With cap 10
// and 8 bytes held, a 5-byte chunk stores 2 more, sets full and returns 0. A chunk that exactly
// fills the cap returns its length, and the next non-empty chunk then stops the transfer.
size_t HttpWrite(char* ptr, size_t size, size_t count, void* user) {
    auto* sink = static_cast<HttpSink*>(user);
    size_t len = size * count;
    size_t room = sink->cap - sink->data.size();
    if (len >= room) {
        sink->data.append(ptr, room);
        sink->full = true;
        return len == room ? len : 0;  // stop the transfer once the cap is reached
    }
    sink->data.append(ptr, len);
    return len;
}

// Only uncompressed 24- and 32-bit headers of at least 40 bytes are accepted; the fourth byte of a
// 32-bit pixel is ignored.
QImage DibImage(const uint8_t* pixels, size_t length, const TBitmapInfoHeader* h) {
    if (!pixels || !h) return {};
    TBitmapInfoHeader hdr;
    std::memcpy(&hdr, h, sizeof hdr);
    if (hdr.biSize < 40 || hdr.biCompression != 0) return {};
    if (hdr.biBitCount != 24 && hdr.biBitCount != 32) return {};
    if (hdr.biHeight == INT32_MIN) return {};  // has no positive counterpart
    const int width = hdr.biWidth;
    const int height = hdr.biHeight < 0 ? -hdr.biHeight : hdr.biHeight;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return {};
    // Rows are padded to 4 bytes: width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12 bytes per row.
    const size_t stride = (size_t(width) * hdr.biBitCount + 31) / 32 * 4;
    const size_t need = stride * size_t(height);
    // The copy is the smallest of biSizeImage (or the computed size when it is 0), the bytes
    // supplied and the computed size. The buffer is zero-filled first, so missing rows come out
    // black.
    size_t copy = std::min<size_t>(hdr.biSizeImage ? hdr.biSizeImage : need, length);
    copy = std::min(copy, need);
    std::string buffer(need, '\0');
    std::memcpy(buffer.data(), pixels, copy);
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull()) return {};
    const int bpp = hdr.biBitCount / 8;
    const bool bottomUp = hdr.biHeight > 0;
    for (int y = 0; y < height; ++y) {
        // Bottom-up data stores the last image row first, so image row y reads stored row height -
        // 1 - y; each pixel is stored blue, green, red.
        const auto* src = reinterpret_cast<const uint8_t*>(buffer.data()) + stride * size_t(bottomUp ? height - 1 - y : y);
        auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x, src += bpp) dst[x] = qRgb(src[2], src[1], src[0]);
    }
    return image;
}

}  // namespace

// Success means the folder exists afterwards, whatever create_directories reported; an empty path
// counts as done.
bool TTools::ForceDirs(const std::string& path) {
    if (path.empty() || kv::DirExists(path)) return true;
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    return kv::DirExists(path);
}

bool TTools::DeleteTree(const std::string& folder, bool removeFolder) {
    std::string norm = kv::NormalizePath(folder);
    if (folder.empty() || norm == "/" || norm.empty()) return true;  // never the whole file system
    std::error_code ec;
    // symlink_status does not see a link to a folder as a directory. So a link passed as folder is
    // left alone, and a link found inside is removed as a link, never followed. Failures of single
    // entries are ignored, and the result is always true.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return true;
    for (auto it = fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        const fs::path p = it->path();
        if (fs::is_directory(fs::symlink_status(p, e2))) {
            ::chmod(p.c_str(), 0700);  // entries of a read-only folder cannot go otherwise
            DeleteTree(p.string(), true);
        } else {
            fs::remove(p, e2);
        }
    }
    // fs::remove only takes an empty folder, so a leftover entry makes this fail silently.
    if (removeFolder) fs::remove(folder, ec);
    return true;
}

std::vector<std::string> TTools::ListSubDirs(const std::string& folder, bool unique) {
    std::vector<std::string> list;
    CollectSubDirs(folder, false, false, unique, list);
    return list;
}

// Names are sorted so order does not depend on the file system. The unique test scans the whole
// list, including entries from earlier calls.
void TTools::CollectSubDirs(const std::string& folder, bool fullPath, bool recursive, bool unique,
                            std::vector<std::string>& list) {
    std::error_code ec;
    std::vector<std::string> names = kv::ListDir(folder, false, true);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string full = kv::JoinPath(folder, name);
        std::string item = fullPath ? full : name;
        if (!unique || !Contains(list, item)) list.push_back(item);
        // A link to a folder is listed but not entered (it may lead back up the tree).
        if (recursive && !fs::is_symlink(fs::symlink_status(full, ec)))
            CollectSubDirs(full, fullPath, recursive, unique, list);
    }
}

// The outer loop runs over masks, so results are grouped by mask, then sorted by name; with unique
// off, a file matching two masks appears twice. continueFn is asked once per folder, before its
// subfolders are entered.
void TTools::FindFiles(std::vector<std::string>& list, const std::string& folder, bool unique,
                       const std::function<bool()>& continueFn, bool recursive, const std::string& masks) {
    std::vector<std::string> files = kv::ListDir(folder, true, false);
    std::sort(files.begin(), files.end());
    for (const auto& mask : SplitMasks(masks)) {
        for (const auto& name : files) {
            if (!MaskMatches(mask, name)) continue;
            std::string full = kv::JoinPath(folder, name);
            if (!unique || !Contains(list, full)) list.push_back(full);
        }
    }
    if (recursive && (!continueFn || continueFn())) {
        std::vector<std::string> dirs;
        CollectSubDirs(folder, true, false, true, dirs);
        std::error_code ec;
        for (const auto& d : dirs)
            if (!fs::is_symlink(fs::symlink_status(d, ec))) FindFiles(list, d, true, continueFn, true, masks);
    }
}

// Duplicates are checked on full paths before names are cut out; all files come from one folder,
// so the names stay unique.
std::vector<std::string> TTools::ListFiles(const std::string& folder, const std::string& masks) {
    std::vector<std::string> full;
    FindFiles(full, folder, true, nullptr, false, masks);
    for (auto& f : full) f = kv::ExtractFileName(f);
    return full;
}

// Also 0 for a folder or anything else file_size cannot size.
int64_t TTools::GetFileSize(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

// Only advisory flock locks are seen: a writer's LOCK_EX makes the non-blocking shared lock fail.
// A shared lock that succeeds is released at once.
bool TTools::CanOpenFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (ok) ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

namespace {

// statvfs of the file system holding path: the nearest existing folder's.
bool DiskStat(const std::string& path, struct statvfs& st) {
    if (path.empty()) return false;
    fs::path p(path);
    std::error_code ec;
    // Walks up to the nearest existing ancestor, so a folder not yet created reports its future
    // file system. A relative path with no existing part ends empty and uses ".".
    while (!p.empty() && !fs::exists(p, ec)) {
        fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    if (p.empty()) p = ".";
    return ::statvfs(p.c_str(), &st) == 0;
}

}  // namespace

int64_t TTools::GetDiskFree(const std::string& path) {
    struct statvfs st {};
    if (!DiskStat(path, st)) return -1;
    // f_bavail counts blocks free to unprivileged users, times the fragment size in bytes.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int64_t TTools::GetDiskSize(const std::string& path) {
    struct statvfs st {};
    if (!DiskStat(path, st)) return -1;
    return static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
}

std::string TTools::GetExeDir() {
    std::string app = GAppPath.get();
    return app.empty() ? kv::ExecutableDir() : app;
}

std::string TTools::GetTempDir() { return kv::IncludeTrailingSlash(QDir::tempPath().toStdString()); }

std::string TTools::GetSpecialFolder(int csidl, bool create) {
    QStandardPaths::StandardLocation loc;
    switch (csidl) {
    case CSIDL_DESKTOP: loc = QStandardPaths::DesktopLocation; break;
    case CSIDL_PERSONAL: loc = QStandardPaths::DocumentsLocation; break;
    case CSIDL_APPDATA:
    // Both application-data kinds map to one location. An unknown csidl, or no writable location,
    // gives "".
    case CSIDL_LOCAL_APPDATA: loc = QStandardPaths::GenericDataLocation; break;
    case CSIDL_MYPICTURES: loc = QStandardPaths::PicturesLocation; break;
    case CSIDL_MYVIDEO: loc = QStandardPaths::MoviesLocation; break;
    default: return {};
    }
    std::string folder = QStandardPaths::writableLocation(loc).toStdString();
    if (folder.empty()) return {};
    folder = kv::IncludeTrailingSlash(folder);
    if (create) ForceDirs(folder);
    return folder;
}

bool TTools::BrowseForFolder(const std::string& title, const std::string& root, std::string& folder) {
    // The picker starts at folder when it is set, else at root; a cancel returns false and leaves
    // folder unchanged.
    std::string chosen = kv::Desktop().SelectFolder(title, folder.empty() ? root : folder);
    if (chosen.empty()) return false;
    folder = chosen;
    return true;
}

// Appends without clearing list. Every delimiter cuts, so "a;;b" gives "a", "", "b", and "" gives
// one empty entry; an empty delimiter appends text whole.
void TTools::SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& list) {
    if (delimiter.empty()) {
        list.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            list.push_back(text.substr(start));
            return;
        }
        list.push_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
}

// An empty key returns the whole text, and a key not found returns "".
std::string TTools::TextAfter(const std::string& key, const std::string& text) {
    size_t pos = text.find(key);
    return pos == std::string::npos ? std::string() : text.substr(pos + key.size());
}

bool TTools::IsYes(const std::string& text) { return kv::Trim(text) == "yes"; }

std::string TTools::YesNo(bool flag) { return flag ? "yes" : "no"; }

// The limits are inclusive: 1024 gives "1024Byte", 1536 gives "1.50K", and 1048576 gives
// "1024.00K".
std::string TTools::SizeToText(int64_t bytes) {
    char buf[64];
    if (bytes <= 1024) std::snprintf(buf, sizeof buf, "%lldByte", static_cast<long long>(bytes));
    else if (bytes <= 1048576) std::snprintf(buf, sizeof buf, "%.2fK", bytes / 1024.0);
    else if (bytes <= 1073741824) std::snprintf(buf, sizeof buf, "%.2fM", bytes / 1048576.0);
    else std::snprintf(buf, sizeof buf, "%.2fG", bytes / 1073741824.0);
    return buf;
}

// Hours do not wrap at 24: 1.5 days gives 36:00:00. A negative or non-finite span gives 00:00:00.
std::string TTools::DaysToHMS(double span) {
    if (!std::isfinite(span) || span < 0) span = 0;
    // Rounded to milliseconds first: 0.1 day is 02:24:00, not 02:23:59.
    long long ms = std::llround(span * 86400000.0);
    long long secs = ms / 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

// Seconds become days plus a fixed day offset: 86400 seconds gives 25570.0.
double TTools::UnixToDateTime(int64_t seconds) { return 25569.0 + static_cast<double>(seconds) / 86400.0; }

int TTools::CompareVersion(const std::string& a, const std::string& b) { return CompareDotted(a, b); }

std::string TTools::NewGuidString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

bool TTools::HttpGet(const std::string& url, std::string& text, int timeoutMs, const std::string& user,
                     const std::string& password) {
    return kv::GetText(url, text, HttpGetOptions(timeoutMs, user, password));
}

// keepFirstCapBytes and cutAtZero let an over-long or binary answer succeed in trimmed form, and
// maxStatus 399 accepts 3xx answers as success.
kv::TextGetOptions TTools::HttpGetOptions(int timeoutMs, const std::string& user, const std::string& password) {
    kv::TextGetOptions o;
    o.timeoutMs = timeoutMs;
    o.user = user;
    o.password = password;
    o.authWithoutUser = true;
    o.userAgent = "MyIP";
    o.direct = true;
    o.noCache = true;
    o.followRedirects = true;
    o.cap = g_httpGetCap.load();
    o.keepFirstCapBytes = true;
    o.cutAtZero = true;
    o.maxStatus = 399;
    return o;
}

bool kv::GetText(const std::string& url, std::string& text, const TextGetOptions& o) {
    if (url.empty()) return false;
    kv::HttpClient::GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    HttpSink sink;
    sink.cap = o.cap;
    struct curl_slist* headers = nullptr;
    // libcurl copies each string into the list, which is freed after the transfer.
    if (o.noCache) {
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        headers = curl_slist_append(headers, "Pragma: no-cache");
    }
    std::string auth;
    if (!o.user.empty() || (o.authWithoutUser && !o.password.empty())) {
        // One line: a long user:password must not break the header.
        auth = "Authorization: Basic " + kv::EncodeBase64Line(o.user + ":" + o.password);
        headers = curl_slist_append(headers, auth.c_str());
    }
    // A non-positive timeoutMs falls back to 20 seconds.
    const long timeout = o.timeoutMs > 0 ? o.timeoutMs : 20000;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (o.userAgent) curl_easy_setopt(curl, CURLOPT_USERAGENT, o.userAgent);
    // An empty proxy string makes libcurl use no proxy, even one set in the environment.
    if (o.direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only http and https may be fetched or redirected to, whatever scheme the URL names.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (o.followRedirects) {
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    // The time-out applies to each wait for data, not to the whole transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The period is rounded up to whole seconds: 1500 ms gives 2 s, and 20000 ms gives 20 s.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout + 999) / 1000));
    if (o.totalTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.totalTimeoutMs);
    if (o.stopped) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopTextGet);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &o.stopped);
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, HttpWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // A write error counts as success only when the sink stopped at the cap and the options keep
    // those bytes. Any other libcurl failure, or a status of 0 because no response came, fails the
    // call and leaves text unchanged.
    const bool transferred = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.full && o.keepFirstCapBytes);
    if (!transferred || status < 200 || status > o.maxStatus) return false;
    if (o.cutAtZero) {
        size_t nul = sink.data.find('\0');
        if (nul != std::string::npos) sink.data.resize(nul);
    }
    text = std::move(sink.data);
    return true;
}

// 0 restores the production cap of 512000 bytes.
void TTools::SetHttpGetCap(size_t bytes) { g_httpGetCap = bytes ? bytes : 512000; }

std::string TTools::GetFileVersion(const std::string& path) {
    // Only the program itself carries a version on this platform.
    std::error_code ec;
    // fs::equivalent fails, giving "", when either path does not exist.
    if (!path.empty() && fs::equivalent(fs::path(path), fs::path(kv::ExecutablePath()), ec)) return GetAppVersion();
    return {};
}

std::string TTools::GetAppVersion() { return KV_APP_VERSION; }

void TTools::ShowHelpTopic(const std::string& topic) {
    (void)topic;  // no viewer here opens a topic inside the help file; the file opens at its start
    if (HelpFileExists()) kv::Desktop().OpenFile(GAppPath + GAppExeName + ".chm");
}

bool TTools::HelpFileExists() { return kv::FileExists(GAppPath + GAppExeName + ".chm"); }

void TTools::PlayWavResource(const std::string& name) {
    // Only a name that kv::SafeFileName leaves unchanged is used; the "Sounds" folder and then the
    // file are found through kv::FindFileNoCase.
    if (name.empty() || kv::SafeFileName(name) != name) return;
    std::string file = kv::FindFileNoCase(kv::FindFileNoCase(GAppPath.get(), "Sounds"), name + ".wav");
    if (kv::FileExists(file)) kv::Desktop().PlaySound(file);
}

// Exceptions from decoding, such as a failed allocation, become a null image.
QImage TTools::BufferToBitmap(const uint8_t* pixels, size_t length, const TBitmapInfoHeader* header) {
    try {
        return DibImage(pixels, length, header);
    } catch (const std::exception&) {
        return {};
    }
}

QImage TTools::DibToBitmap(const uint8_t* bits, const TBitmapInfoHeader* header) {
    if (!bits || !header) return {};
    TBitmapInfoHeader hdr;
    std::memcpy(&hdr, header, sizeof hdr);
    // The pixel length is taken from the header's biSizeImage.
    return BufferToBitmap(bits, hdr.biSizeImage, header);
}

// A monotonic clock that changes of the system time do not move; only differences between calls
// mean anything.
int64_t TTools::TickMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string TTools::EncryptBase64(const std::string& text, uint16_t key) {
    try {
        return EncryptToBase64(text, key);
    } catch (const std::exception&) {
        return {};
    }
}

std::string TTools::DecryptBase64(const std::string& text, uint16_t key) {
    try {
        return DecryptFromBase64(text, key);
    } catch (const std::exception&) {
        return {};
    }
}

std::string TTools::EncryptHex(const std::string& text, uint16_t key) {
    try {
        return StrToHexStr(Encrypt(text, key));
    } catch (const std::exception&) {
        return {};
    }
}

std::string TTools::DecryptHex(const std::string& text, uint16_t key) {
    try {
        return Decrypt(HexStrToStr(text), key);
    } catch (const std::exception&) {
        return {};
    }
}
