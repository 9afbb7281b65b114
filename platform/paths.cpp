/*
 * Path-string helpers for '/'-separated paths, lookups that ignore ASCII case, directory creation,
 * bounded whole-file reads, and writes that replace files as a whole. Directory results from
 * ExtractFileDir keep their trailing slash, so a directory and a name can be concatenated
 * directly. The atomic writers fill a temp file next to the target, named from the pid and a
 * counter, give it its final mode, optionally sync it, then rename it over the target. A reader
 * therefore sees either the old content or the new content.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

namespace kv {
namespace {

// Only A-Z are folded; bytes above 0x7F pass unchanged, so the no-case lookups ignore case for
// ASCII only.
std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Puts exactly one slash between two clean parts: ("a/", "/b") and ("a", "b") both give "a/b". An
// empty side returns the other side unchanged.
std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

std::string JoinPath(const std::string& a, const std::string& b, const std::string& c) {
    return JoinPath(JoinPath(a, b), c);
}

std::string IncludeTrailingSlash(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

// Stops at length 1 so that "/" stays the root instead of becoming "".
std::string ExcludeTrailingSlash(const std::string& dir) {
    std::string s = dir;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() { return ExtractFileDir(ExecutablePath()); }

// The result keeps its trailing slash: "/opt/kv/app" gives "/opt/kv/". A path with no slash gives
// "".
std::string ExtractFileDir(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result includes the dot and only the name part is searched: "x.d/a.tar.gz" gives ".gz", and
// "x.d/a" gives "".
std::string ExtractFileExt(const std::string& path) {
    std::string name = ExtractFileName(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: ChangeFileExt("/a.b/c", ".ini") gives
    // "/a.b/c.ini".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
    return path.substr(0, dot) + ext;
}

std::string FindFileNoCase(const std::string& dir, const std::string& name) {
    std::string exact = JoinPath(dir, name);
    struct stat st {};
    // An exact match avoids scanning the folder. An empty name returns the folder path itself.
    if (name.empty() || ::stat(exact.c_str(), &st) == 0) return exact;
    std::string wanted = LowerAscii(name);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    // When the folder cannot be read or nothing matches, the exact path is returned, so the
    // caller's own open or stat reports the failure.
    if (!d) return exact;
    std::string found;
    while (dirent* e = ::readdir(d)) {
        if (LowerAscii(e->d_name) == wanted) {
            found = e->d_name;
            // When several names differ only in case, the first one in readdir order wins.
            break;
        }
    }
    ::closedir(d);
    return found.empty() ? exact : JoinPath(dir, found);
}

// Resolves one component at a time against the folder found so far; empty parts from doubled
// slashes are skipped. For example, "Log/Dev/" under "/x" can give "/x/log/dev/".
std::string FindPathNoCase(const std::string& dir, const std::string& relative) {
    std::string cur = dir;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t slash = relative.find('/', pos);
        std::string part = relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty()) cur = FindFileNoCase(cur, part);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (!relative.empty() && relative.back() == '/') cur = IncludeTrailingSlash(cur);
    return cur;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each missing ancestor in turn. pos starts at 1 so that "/a/b" yields "/a", then "/a/b",
// without an empty first part. Directories that already exist keep their mode. New ones get 0700
// or 0755, reduced by the umask.
bool EnsureDir(const std::string& path, bool privateDir) {
    if (path.empty()) return false;
    if (DirExists(path)) return true;
    std::string p = ExcludeTrailingSlash(path);
    size_t pos = 1;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        std::string part = p.substr(0, slash);
        if (!part.empty() && !DirExists(part)) {
            // EEXIST is tolerated because another process may create the folder first. The final
            // DirExists still fails if a plain file holds the name.
            if (::mkdir(part.c_str(), privateDir ? 0700 : 0755) != 0 && errno != EEXIST) return false;
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return DirExists(p);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool RemoveEmptyDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

std::vector<std::string> ListDir(const std::string& dir, bool files, bool dirs) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // stat follows symlinks, so a link to a folder is listed as a folder. An entry that
        // vanished in the meantime is listed as a file.
        bool isDir = DirExists(JoinPath(dir, name));
        if ((isDir && dirs) || (!isDir && files)) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

// Fails and leaves out empty when the file exceeds maxBytes or a read errors, so partial content
// is never returned. maxBytes 0 accepts only an empty file.
bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > maxBytes) {
            ok = false;
            break;
        }
        out.append(buf, n);
    }
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    if (!ok) out.clear();
    return ok;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    // Loops over short writes and retries on EINTR; any other error fails, and part of the data
    // may already be written.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, int mode) {
    struct stat st {};
    mode_t m = static_cast<mode_t>(mode);
    // An existing target keeps its permission bits; mode applies only to a new file. The temp file
    // starts at 0600 until fchmod.
    if (::stat(path.c_str(), &st) == 0) m = st.st_mode & 07777;
    static std::atomic<unsigned> counter{0};
    // The pid plus a process-wide counter make names unique across processes and threads, for
    // example "a.ini.tmp1234_7".
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data.data(), data.size());
    if (ok && ::fchmod(fd, m) != 0) ok = false;
    // On disk before the rename: after a power loss the name holds the old or the new text, never
    // an empty file.
    if (ok && ::fdatasync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    // On any failure the temp file is removed and the target is left as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Writes only the files whose content differs and returns the paths that failed. Every temp file
// is written before any rename, so one sync can cover them all.
std::vector<std::string> WriteChangedFilesAtomic(const std::vector<std::pair<std::string, std::string>>& files,
                                                 int mode, bool sync) {
    struct Pending {
        const std::string* path;
        std::string tmp;
    };
    std::vector<std::string> failed;
    std::vector<Pending> pending;
    static std::atomic<unsigned> counter{0};
    for (const auto& [path, data] : files) {
        std::string old;
        struct stat st {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        // The cheap size test comes first, and only then the full read. An unchanged file is
        // skipped, so its mtime stays.
        if (exists && S_ISREG(st.st_mode) && size_t(st.st_size) == data.size() && ReadFileBytes(path, old, data.size()) &&
            old == data)
            continue;
        const mode_t m = exists ? (st.st_mode & 07777) : static_cast<mode_t>(mode);
        std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && WriteAll(fd, data.data(), data.size()) && ::fchmod(fd, m) == 0;
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        if (ok) {
            pending.push_back({&path, std::move(tmp)});
        } else {
            if (fd >= 0) ::unlink(tmp.c_str());
            failed.push_back(path);
        }
    }
    if (pending.empty()) return failed;
    // Without sync the renames happen at once, and the new content may not yet be on disk.
    if (!sync) {
        for (auto& p : pending)
            if (::rename(p.tmp.c_str(), p.path->c_str()) != 0) {
                ::unlink(p.tmp.c_str());
                failed.push_back(*p.path);
            }
        return failed;
    }
    // On disk before the renames, all with one sync: a name never points at an empty file.
    bool synced = false;
    // syncfs flushes the whole file system that holds the first file's folder.
    const std::string dir = std::filesystem::path(*pending.front().path).parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        synced = ::syncfs(dfd) == 0;
        ::close(dfd);
    }
    for (auto& p : pending) {
        // Without the one sync each file is synced on its own, as WriteFileAtomic does.
        bool ok = synced;
        if (!ok) {
            int fd = ::open(p.tmp.c_str(), O_WRONLY | O_CLOEXEC);
            ok = fd >= 0 && ::fdatasync(fd) == 0;
            if (fd >= 0) ::close(fd);
        }
        if (ok && ::rename(p.tmp.c_str(), p.path->c_str()) != 0) ok = false;
        if (!ok) {
            ::unlink(p.tmp.c_str());
            failed.push_back(*p.path);
        }
    }
    return failed;
}

// Separators, characters Windows forbids in names, and control bytes become blanks: "cam/1:A"
// gives "cam 1 A". Empty, "." and ".." give "", which callers take as a refusal.
std::string SafeFileName(const std::string& text) {
    std::string s = text;
    for (char& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '|' || u < 0x20 || u == 0x7F)
            c = ' ';
    }
    if (s.empty() || s == "." || s == "..") return {};
    return s;
}

std::string NormalizePath(const std::string& path) {
    if (path.empty()) return {};
    // Purely lexical, so no symlinks are resolved: "a/./b/../c/" becomes "a/c/" and then "a/c". A
    // lone "/" is kept.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Both paths go through weakly_canonical, which resolves symlinks in the part that exists and
// removes "..". A relative path is taken against base. The check then compares whole components,
// not text: base "/data" with "../etc" gives false, "/data2" is not under "/data", and base itself
// counts as under.
bool IsPathUnder(const std::string& base, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path b = fs::weakly_canonical(fs::absolute(base, ec), ec);
    if (ec) return false;
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(base) / path;
    p = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return false;
    auto bi = b.begin(), pi = p.begin();
    for (; bi != b.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // trailing separator of the base
        if (pi == p.end() || *bi != *pi) return false;
    }
    return true;
}

}  // namespace kv
