/*
 * Builds the update server's addresses, reads the update description and fetches both the
 * description and the installer with libcurl. Fetch pulls the description into memory, capped at
 * 512 000 bytes, and sets the trusted flag only when the transfer ran over https. ParseUpdateInfo
 * reads the description through IniFile from a private scratch folder, and NewerVersions and
 * UpdateNotesText then pick and format the versions above the program's own. TUpdateDownload::Run
 * streams the package into a new private folder, hashing each byte it writes, and hands out the
 * path only when the size and SHA-256 match. Both background classes run their work through
 * RunDetached and share only an atomic flag with the object, so destroying the object raises the
 * flag and returns at once.
 */
#include "online/update_check.h"

#include "core/messages_ids.h"
#include "core/tools.h"
#include "platform/http_client.h"
#include "platform/ini_file.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace kv {

std::string UpdateBaseUrl(const std::string& website, int series, const std::string& lang)
{
    std::string base = website;
    if (!base.empty() && base.back() != '/') base += "/Updates/" + std::to_string(series) + "/";
    return base + lang + "/";
}

// Example: base "…/en/" with verType 7 gives "…/en/download/update_7.txt".
std::string UpdateInfoFileName(const std::string& base, int verType)
{
    return base + "download/update_" + std::to_string(verType) + ".txt";
}

std::string UpdatePageName(const std::string& base, int verType)
{
    return base + "update_" + std::to_string(verType) + ".asp";
}

std::string UpdateInstallerUrl(const std::string& website, const std::string& downFileName)
{
    std::string w = website;
    if (w.empty() || w.back() != '/') w += "/";
    return w + "download/application/" + downFileName;
}

namespace {

// Splits a dotted version into exactly four ints; a part that is empty or has anything after its
// digits counts 0, so "2.10.x.4" gives {2,10,0,4}. "1.2.3" fails with three parts.
bool VersionParts(const std::string& v, int parts[4])
{
    int n = 0;
    size_t pos = 0;
    for (;;) {
        size_t dot = v.find('.', pos);
        std::string p = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // Checked before writing, so a fifth part returns false and parts[] is never written past
        // index 3.
        if (n == 4) return false;
        char* end = nullptr;
        long x = strtol(p.c_str(), &end, 10);
        parts[n++] = (!p.empty() && end && *end == 0) ? int(x) : 0;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return n == 4;
}

int Compare4(const int a[4], const int b[4])
{
    for (int i = 0; i < 4; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

bool IsHex64(const std::string& s)
{
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// IniFile works on files, so the text is first written to a scratch folder made by mkdtemp; any
// failure there returns an info whose valid is false. A description is valid only when its
// [Invalid] section sets the marker key to 1, and nothing more is read otherwise.
UpdateInfo ParseUpdateInfo(const std::string& text, const std::string& marker, bool trusted)
{
    UpdateInfo info;
    // Read with the settings files' own rules, from a private scratch copy.
    std::string tmpl = (fs::temp_directory_path() / "kvupdinfo-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp rewrites the XXXXXX in place, so the template sits in a writable NUL-terminated
    // buffer; buf.data() then names the folder actually made.
    if (!mkdtemp(buf.data())) return info;
    const std::string folder = buf.data();
    // Removes the scratch folder on every return below, the early ones included, with errors
    // ignored.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::error_code ec; fs::remove_all(dir, ec); }
    } cleanup{folder};
    {
        std::ofstream f(folder + "/update.txt", std::ios::binary);
        f << text;
        if (!f) return info;
    }
    IniFile ini(folder + "/update.txt");
    info.valid = ini.ReadInteger("Invalid", marker, 0) == 1;
    if (!info.valid) return info;
    info.trusted = trusted;
    info.downFileName = ini.ReadString("Invalid", "DownFileName", "");
    std::string h = ini.ReadString("Invalid", "DownFileSHA256", "");
    // Kept only in the 64-hex form and lower-cased to match the digest text Run builds; anything
    // else leaves sha256 empty, which Run refuses.
    if (IsHex64(h)) {
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        info.sha256 = h;
    }
    const std::string size = ini.ReadString("Invalid", "DownFileSize", "");
    char* end = nullptr;
    const long long n = strtoll(size.c_str(), &end, 10);
    // Taken only when the whole field is a positive decimal such as "1048576"; "12k", "0" or "-5"
    // leave downFileSize at 0 (not given).
    if (!size.empty() && end && *end == 0 && n > 0) info.downFileSize = n;
    // Each section whose name starts with V or v is one version, named without that letter, in the
    // order ReadSections gives; the version's form is not checked here, and NewerVersions skips
    // malformed ones.
    for (const auto& section : ini.ReadSections()) {
        if (section.empty() || (section[0] != 'V' && section[0] != 'v')) continue;
        UpdateVersion v;
        v.version = section.substr(1);
        std::string raw = ini.ReadString(section, "Updates", ""), notes;
        // Only the two escapes \n and \t are turned into a line break and a tab; any other
        // backslash is kept as written.
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 't')) {
                notes += raw[i + 1] == 'n' ? '\n' : '\t';
                ++i;
            } else {
                notes += raw[i];
            }
        }
        v.notes = notes;
        info.versions.push_back(v);
    }
    return info;
}

// Returns nothing when the program's own version is not four parts, as there is nothing to compare
// with; each listed four-part version above it is kept.
std::vector<UpdateVersion> NewerVersions(const UpdateInfo& info, const std::string& programVersion)
{
    std::vector<UpdateVersion> out;
    int cur[4];
    if (!VersionParts(programVersion, cur)) return out;
    for (const auto& v : info.versions) {
        int p[4];
        if (VersionParts(v.version, p) && Compare4(p, cur) > 0) out.push_back(v);
    }
    // Newest first. The sort is stable, so two sections naming the same version keep their listed
    // order; these parses cannot fail, since only four-part versions passed the filter.
    std::stable_sort(out.begin(), out.end(), [](const UpdateVersion& a, const UpdateVersion& b) {
        int pa[4], pb[4];
        VersionParts(a.version, pa);
        VersionParts(b.version, pb);
        return Compare4(pa, pb) > 0;
    });
    return out;
}

std::string UpdateNotesText(const std::vector<UpdateVersion>& versions)
{
    std::string t;
    for (const auto& v : versions)
        t += std::string(34, '*') + "\n[Version:" + v.version + "]\n\n" + v.notes + "\n\n";
    return t;
}

// ---------------------------------------------------------------------------------------------

namespace {

// State that one libcurl transfer shares with OnData and OnProgress. With fd below 0 the bytes
// collect in body up to cap (the description); with fd open they go to the file and the hash, up
// to maxBytes (the package).
struct Transfer {
    std::string body;
    size_t cap = 0;
    const std::atomic<bool>* abort = nullptr;
    const Thread* owner = nullptr;     // its termination (program exit) ends the transfer too
    int fd = -1;
    EVP_MD_CTX* md = nullptr;
    int64_t written = 0;
    int64_t maxBytes = 0;              // 0: no cap (the description, which is capped by size)
    bool failed = false;
    bool tooLarge = false;
    const TUpdateDownload::ProgressFn* progress = nullptr;
};

// libcurl's write callback. Returning fewer bytes than it was handed makes curl_easy_perform end
// with a write error, which is how a cap or a failed write stops the transfer; the flags tell the
// caller which of these it was.
size_t OnData(char* p, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->fd >= 0) {
        if (t->maxBytes > 0 && t->written + int64_t(len) > t->maxBytes) {
            t->tooLarge = true;   // ends the transfer before a byte beyond the cap is written
            return 0;
        }
        // The bytes written are the bytes hashed.
        size_t off = 0;
        // write may store only part of the chunk, so the loop carries on from the offset reached;
        // a zero or negative result sets failed.
        while (off < len) {
            ssize_t w = write(t->fd, p + off, len - off);
            if (w <= 0) { t->failed = true; return 0; }
            off += size_t(w);
        }
        EVP_DigestUpdate(t->md, p, len);
        t->written += int64_t(len);
        return len;
    }
    // The cap is checked before appending, so body never exceeds it: with cap 512 000, a reply of
    // 512 001 bytes fails as a whole rather than being cut.
    if (t->body.size() + len > t->cap) { t->failed = true; return 0; }
    t->body.append(p, len);
    return len;
}

// A nonzero return makes libcurl stop the transfer. This runs on every progress call, so a raised
// abort flag or a terminated owning thread also ends a transfer that has stalled.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    if ((t->abort && t->abort->load()) || (t->owner && t->owner->Terminated())) return 1;
    if (t->progress && *t->progress) (*t->progress)(int64_t(now), int64_t(total));
    return 0;
}

CURL* MakeHandle(const std::string& url, Transfer& t, const UpdateFetchOptions& o)
{
    HttpClient::GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) return nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With FAILONERROR a status of 400 or more fails the perform. Redirects are not followed, so a
    // 3xx comes back as success, and Fetch checks the status itself.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);   // no redirect can leave TLS behind
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.timeoutMs);
    // A transfer slower than 1 byte a second for timeoutMs/1000 seconds (at least 1) is ended;
    // 20000 ms gives 20 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, o.timeoutMs / 1000));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caInfoFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caInfoFile.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    return c;
}

bool IsWebUrl(const std::string& url)
{
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

}  // namespace

UpdateCheckResult TUpdatecheck::Fetch(const std::string& url, const std::string& marker,
                                      const UpdateFetchOptions& options, const std::atomic<bool>* abort,
                                      const Thread* owner)
{
    UpdateCheckResult r;
    // Without a scheme there is no server to ask (no name is guessed).
    if (!IsWebUrl(url)) { r.code = 1; return r; }
    Transfer t;
    t.cap = 512000;
    t.abort = abort;
    t.owner = owner;
    CURL* c = MakeHandle(url, t, options);
    if (!c) return r;
    // A description dripped a byte at a time ends here too.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, options.checkTotalMs));
    CURLcode rc = curl_easy_perform(c);
    char* scheme = nullptr;
    curl_easy_getinfo(c, CURLINFO_SCHEME, &scheme);
    // The trusted flag follows the scheme of the transfer that actually ran and succeeded; with
    // redirects off that is the URL's own scheme, checked with peer and host verification on.
    const bool tls = rc == CURLE_OK && scheme && strcasecmp(scheme, "https") == 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status >= 300) { r.code = 1; return r; }
    // Cut at the first NUL, so a reply that starts with NUL counts as empty and gives code 2.
    std::string body = t.body.substr(0, t.body.find('\0'));
    if (body.empty()) { r.code = 2; return r; }
    r.info = ParseUpdateInfo(body, marker, tls);
    r.code = r.info.valid ? 0 : 2;
    return r;
}

TUpdatecheck::TUpdatecheck(const std::string& url, MsgHandle notify, const std::string& marker,
                           UpdateFetchOptions options)
{
    // The lambda holds its own copy of the shared flag and of every argument, so the thread keeps
    // working after this object is gone. The result travels as a shared_ptr in the message's data.
    RunDetached("update-check", [terminated = FTerminated, url, notify, marker, options](Thread& self) {
        auto result = std::make_shared<UpdateCheckResult>(Fetch(url, marker, options, terminated.get(), &self));
        // A check terminated during the fetch posts nothing, so a window that has already dropped
        // it gets no message.
        if (terminated->load() || self.Terminated()) return;
        PostMessage(notify, WM_UPDATE_CHECK_DONE, result->code, 0, result);
    });
}

TUpdatecheck::~TUpdatecheck() { FTerminated->store(true); }

// Refuses a bad checksum or file name, makes a private folder, opens a new file, downloads through
// OnData while hashing, then judges cancel, size, curl result, lengths and hash in that order.
// Each failure after the folder exists removes the folder with its file.
bool TUpdateDownload::Run(const std::string& url, const std::string& expectedSha256, const std::string& fileName,
                          const ProgressFn& progress, const std::atomic<bool>& cancel,
                          const UpdateFetchOptions& options, std::string& path, std::string& error,
                          int64_t expectedSize)
{
    path.clear();
    if (expectedSha256.size() != 64) { error = "no trusted checksum"; return false; }
    // The name must end in ".deb" in any case, have at least one character before it and hold no
    // '/'. It is only checked; the saved file is named from the time.
    if (fileName.size() < 5 || strcasecmp(fileName.c_str() + fileName.size() - 4, ".deb") != 0 ||
        fileName.find('/') != std::string::npos) {
        error = "not a package";
        return false;
    }
    // A private folder: nobody else can plant or swap the file.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string tmpl = std::string(runtime && *runtime ? runtime : "/tmp") + "/kvupdate-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) { error = "cannot make a folder"; return false; }
    std::string folder = buf.data();
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    // The saved name is "Korvelin2", the local time as YYYYMMDDhhmmss, then ".deb".
    std::string file = folder + "/Korvelin2" + stamp + ".deb";
    Transfer t;
    t.abort = &cancel;
    t.progress = &progress;
    // The options' maximum, or 512 MiB when that is 0 or less, narrowed to the description's size
    // when given: 512 MiB and a DownFileSize of 40 000 000 give 40 000 000.
    t.maxBytes = options.maxDownloadBytes > 0 ? options.maxDownloadBytes : int64_t(512) << 20;
    if (expectedSize > 0) t.maxBytes = std::min(t.maxBytes, expectedSize);
    // O_EXCL and O_NOFOLLOW make open fail on anything already at that path, a symbolic link
    // included, instead of writing through it.
    t.fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Closes the file if it is open, removes the whole private folder, stores the cause and
    // returns false, so each failure below is one return.
    auto fail = [&](const std::string& why) {
        if (t.fd >= 0) close(t.fd);
        std::error_code ec;
        fs::remove_all(folder, ec);
        error = why;
        return false;
    };
    if (t.fd < 0) return fail("cannot write the package");
    t.md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(t.md, EVP_sha256(), nullptr);
    Transfer& tr = t;
    CURL* c = MakeHandle(url, tr, options);
    // A length announced beyond the cap is refused before anything is written.
    if (c) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.maxBytes));
    // With no handle the result is CURLE_FAILED_INIT and fails below with curl's text for it; the
    // digest is still finished and freed on every path.
    CURLcode rc = c ? curl_easy_perform(c) : CURLE_FAILED_INIT;
    curl_off_t expected = -1;
    // Stays -1 when the server sent no length; then only expectedSize, if given, checks
    // completeness.
    if (c) curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (c) curl_easy_cleanup(c);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    EVP_DigestFinal_ex(t.md, md, &mdLen);
    EVP_MD_CTX_free(t.md);
    // Cancel is judged first, so a cancelled download reports "cancelled" rather than the abort
    // error that curl gives for it.
    if (cancel) return fail("cancelled");
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return fail("package larger than allowed");
    if (rc != CURLE_OK || t.failed) return fail(curl_easy_strerror(rc));
    // Each known length must equal the bytes written, so a connection that closes early fails even
    // when curl reported success.
    if (expected >= 0 && expected != t.written) return fail("incomplete download");
    if (expectedSize > 0 && expectedSize != t.written) return fail("incomplete download");
    std::string hex;
    static const char* digits = "0123456789abcdef";
    // Two lower-case hex digits per byte, high half first, e.g. 0xA7 gives "a7"; 32 bytes give 64
    // digits.
    for (unsigned i = 0; i < mdLen; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    if (hex != expectedSha256) return fail("checksum mismatch");
    // close is checked because a write error may first show when the file is closed; fd is cleared
    // first so fail does not close it again.
    if (close(t.fd) != 0) { t.fd = -1; return fail("cannot write the package"); }
    t.fd = -1;
    path = file;
    return true;
}

TUpdateDownload::TUpdateDownload(const std::string& url, const std::string& expectedSha256, const std::string& fileName,
                                 ProgressFn progress, DoneFn done, UpdateFetchOptions options, int64_t expectedSize)
{
    RunDetached("update-download", [cancel = FCancel, url, expectedSha256, fileName, progress, done, options,
                                    expectedSize](Thread&) {
        std::string path, error;
        bool ok = Run(url, expectedSha256, fileName, progress, *cancel, options, path, error, expectedSize);
        // A download that finished after a cancel is not handed on, and its private folder, the
        // parent of path, is removed. A failed download already removed its folder in Run.
        if (cancel->load() && ok) {
            std::error_code ec;
            fs::remove_all(fs::path(path).parent_path(), ec);
            return;
        }
        if (!cancel->load() && done) done(ok, path, error);
    });
}

TUpdateDownload::~TUpdateDownload() { FCancel->store(true); }

}  // namespace kv
