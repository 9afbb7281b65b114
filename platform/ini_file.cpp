/*
 * Reads and edits INI files as the Windows profile functions do. Every IniFile on one canonical
 * path shares a single IniModel, found through a map of weak pointers. Each IniFile call locks the
 * model's mutex and calls Refresh, which re-reads the file only when its stat stamp changed or is
 * too recent to trust. The call then answers from the parsed lines or edits them. An edit changes
 * the line list, rebuilds the section index with Reindex and has Save replace the whole file
 * atomically, so untouched lines keep their bytes.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/paths.h"
#include "platform/strings.h"

namespace kv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Names and values lose blanks and tabs only, as the Windows profile functions do.
std::string TrimBlanks(const std::string& s) { return Trim(s, " \t"); }

// Only a matching pair comes off: 'ab' and "ab" both give ab, while "ab' and a lone quote stay as
// they are.
std::string StripQuotes(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Device and inode tell a file replaced by a rename from one rewritten in place; size and mtime
// catch rewrites in place.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// A missing path, a failed stat or anything but a regular file gives a stamp with exists false and
// all fields zero.
FileStamp StampOf(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
    }
    return s;
}

// File times come from a coarse clock: a same-size rewrite within a few milliseconds keeps size and
// mtime. While a file's mtime is that recent, the stamp cannot be trusted and the file is re-read.
bool IsRacy(const FileStamp& s) {
    if (!s.exists) return false;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Example: an mtime of 10.95 s and a now of 11.00 s give an age of 50,000,000 ns, under the
    // 100 ms limit, so the stamp is racy.
    int64_t ageNs = (static_cast<int64_t>(now.tv_sec) - s.mtime.tv_sec) * 1000000000LL + (now.tv_nsec - s.mtime.tv_nsec);
    return ageNs < 100000000LL;  // 100 ms
}

// Relative paths resolve against the current directory and dot segments fold, so "x.ini" and
// "d/../x.ini" share one key; symbolic links are not followed.
std::string CanonicalKey(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    return p.lexically_normal().string();
}

}  // namespace

// One parsed INI file. Lines keep their original text so that everything not touched by a write
// (comments, order, spacing) survives it.
class IniModel {
public:
    explicit IniModel(std::string path) : path_(std::move(path)) {}

    std::mutex mutex;

    // All below with mutex held.
    void Refresh();
    const std::string* FindValue(const std::string& section, const std::string& key) const;
    std::vector<std::string> Sections() const;
    std::vector<std::string> Keys(const std::string& section) const;
    bool Write(const std::string& section, const std::string& key, const std::string& value);
    bool EraseSection(const std::string& section);
    bool DeleteKey(const std::string& section, const std::string& key);

private:
    // Other covers blank lines, comments, lines before the first header and lines without a key.
    enum Kind : uint8_t { Other, Header, Key };
    struct Line {
        std::string text;   // as in the file (without the line end)
        Kind kind = Other;
        std::string name;   // trimmed section or key name
        std::string value;  // trimmed raw value (quotes still on)
    };
    // Lines from header+1 up to end belong to the section. keys is filled only for the first
    // section of each name.
    struct Section {
        std::string lower;
        size_t header = 0;  // line index of the header
        size_t end = 0;     // one past its last line
        std::unordered_map<std::string, size_t> keys;  // first occurrence of each key (lower)
    };

    void Parse(const std::string& data);
    void Reindex();
    const Section* FirstSection(const std::string& lowerName) const;
    bool Save();

    std::string path_;
    FileStamp stamp_;
    bool loaded_ = false;
    bool racy_ = false;  // the file may change again within its mtime's granularity
    // Set when the file exists but could not be read; every edit is then refused.
    bool unreadable_ = false;
    bool bom_ = false;
    // A file with no line end yet, or a new file, is written with CR LF.
    bool crlf_ = true;
    // Lets Refresh recognise a file whose stamp moved but whose bytes did not, and keep its parse.
    std::string raw_;  // the bytes lines_ were parsed from (or written as)
    std::vector<Line> lines_;
    std::vector<Section> sections_;
    std::unordered_map<std::string, size_t> firstSection_;  // lower name -> index in sections_
};

void IniModel::Refresh() {
    FileStamp now = StampOf(path_);
    // Fast path: the stamp is the same, and it is old enough that a same-size rewrite would have
    // changed the mtime.
    if (loaded_ && now == stamp_ && !racy_) return;
    std::string data;
    bool unreadable = false;
    if (now.exists) {
        FILE* f = std::fopen(path_.c_str(), "rb");
        if (!f) {
            unreadable = true;
        } else {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
            if (std::ferror(f)) unreadable = true;
            std::fclose(f);
        }
    }
    if (loaded_ && !unreadable && !unreadable_ && now.exists == stamp_.exists && data == raw_) {
        // Same bytes as parsed before: only the stamp moved on.
        stamp_ = now;
        racy_ = IsRacy(now);
        return;
    }
    // A missing or unreadable file leaves an empty model. A write to a missing file then creates
    // it.
    lines_.clear();
    bom_ = false;
    crlf_ = true;
    unreadable_ = unreadable;
    raw_.clear();
    if (now.exists && !unreadable) {
        Parse(data);
        raw_ = std::move(data);
    }
    stamp_ = now;
    racy_ = IsRacy(now);
    loaded_ = true;
    Reindex();
}

void IniModel::Parse(const std::string& input) {
    size_t pos = 0;
    // A UTF-8 byte order mark is remembered for Save and kept out of the first line.
    if (input.size() >= 3 && static_cast<unsigned char>(input[0]) == 0xEF &&
        static_cast<unsigned char>(input[1]) == 0xBB && static_cast<unsigned char>(input[2]) == 0xBF) {
        bom_ = true;
        pos = 3;
    }
    size_t firstLf = input.find('\n', pos);
    // The first line's ending decides for the whole file. The firstLf > pos check makes an empty
    // first line count as LF without reading the byte before pos.
    crlf_ = firstLf == std::string::npos || (firstLf > pos && input[firstLf - 1] == '\r');
    while (pos < input.size()) {
        size_t lf = input.find('\n', pos);
        size_t end = lf == std::string::npos ? input.size() : lf;
        size_t textEnd = end;
        // One CR before the LF is dropped; a CR elsewhere stays in the text.
        if (textEnd > pos && input[textEnd - 1] == '\r') --textEnd;
        Line line;
        line.text = input.substr(pos, textEnd - pos);
        lines_.push_back(std::move(line));
        pos = lf == std::string::npos ? input.size() : lf + 1;
    }
    bool inSection = false;
    for (Line& l : lines_) {
        size_t b = 0;
        while (b < l.text.size() && IsBlank(l.text[b])) ++b;
        if (b == l.text.size() || l.text[b] == ';') continue;
        // A "[" without "]" opens no section: the line is read as the keys around it are, in the
        // section before, as Windows reads it.
        size_t close = l.text[b] == '[' ? l.text.find(']', b + 1) : std::string::npos;
        if (close != std::string::npos) {
            l.kind = Header;
            // Text after the first ']' is ignored, so "[a] x" names section a.
            l.name = TrimBlanks(l.text.substr(b + 1, close - b - 1));
            inSection = true;
            continue;
        }
        // Lines before the first header belong to no section and are never keys.
        if (!inSection) continue;
        // A line without "=" is no key: the profile functions neither list it nor find it.
        size_t eq = l.text.find('=');
        if (eq == std::string::npos) continue;
        std::string name = TrimBlanks(l.text.substr(0, eq));
        if (name.empty()) continue;
        l.kind = Key;
        l.name = std::move(name);
        l.value = TrimBlanks(l.text.substr(eq + 1));
    }
}

// Each header closes the previous section at its own index; the last section runs to the end of
// lines_.
void IniModel::Reindex() {
    sections_.clear();
    firstSection_.clear();
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.kind == Header) {
            if (!sections_.empty()) sections_.back().end = i;
            Section s;
            s.lower = LowerCase(l.name);
            s.header = i;
            s.end = lines_.size();
            sections_.push_back(std::move(s));
            // emplace keeps the first index when a section name repeats, so lookups go to the
            // first [A] in the file.
            firstSection_.emplace(sections_.back().lower, sections_.size() - 1);
        } else if (l.kind == Key && !sections_.empty()) {
            Section& s = sections_.back();
            auto it = firstSection_.find(s.lower);
            // Keys of a repeated section are not indexed, and emplace keeps the first line of a
            // repeated key. Later copies of either are therefore invisible to FindValue.
            if (it != firstSection_.end() && &sections_[it->second] == &s) s.keys.emplace(LowerCase(l.name), i);
        }
    }
}

const IniModel::Section* IniModel::FirstSection(const std::string& lowerName) const {
    auto it = firstSection_.find(lowerName);
    return it == firstSection_.end() ? nullptr : &sections_[it->second];
}

const std::string* IniModel::FindValue(const std::string& section, const std::string& key) const {
    // Both names are trimmed and lower-cased before comparison, so [Main] and " main " match.
    const Section* s = FirstSection(LowerCase(TrimBlanks(section)));
    if (!s) return nullptr;
    auto it = s->keys.find(LowerCase(TrimBlanks(key)));
    return it == s->keys.end() ? nullptr : &lines_[it->second].value;
}

std::vector<std::string> IniModel::Sections() const {
    std::vector<std::string> out;
    out.reserve(sections_.size());
    // Every header in file order with its original case, repeats included.
    for (const Section& s : sections_) out.push_back(lines_[s.header].name);
    return out;
}

std::vector<std::string> IniModel::Keys(const std::string& section) const {
    std::vector<std::string> out;
    const Section* s = FirstSection(LowerCase(TrimBlanks(section)));
    if (!s) return out;
    // Every key line of the first section of that name, duplicate keys included.
    for (size_t i = s->header + 1; i < s->end; ++i)
        if (lines_[i].kind == Key) out.push_back(lines_[i].name);
    return out;
}

bool IniModel::Save() {
    std::string data;
    if (bom_) data = "\xEF\xBB\xBF";
    const char* eol = crlf_ ? "\r\n" : "\n";
    // Every line, the last one too, gets the file's line end, so a saved file always ends with
    // one.
    for (const Line& l : lines_) {
        data += l.text;
        data += eol;
    }
    // Write beside the target and rename over it, so a reader never sees half a file.
    std::string target = path_;
    struct stat lst {};
    // For a symbolic link the resolved target is replaced, so the link itself survives the rename.
    if (::lstat(path_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        auto real = std::filesystem::canonical(path_, ec);
        if (!ec) target = real.string();
    }
    if (!WriteFileAtomic(target, data)) {
        // Memory no longer matches the disk. Clearing loaded_ makes the next Refresh re-parse the
        // file, which drops the unsaved edit.
        stamp_ = FileStamp{};
        loaded_ = false;  // re-read what is really on disk next time
        return false;
    }
    // stat follows a link, so this is the target's stamp, the same one Refresh will compare
    // against.
    stamp_ = StampOf(path_);
    racy_ = IsRacy(stamp_);
    raw_ = std::move(data);
    return true;
}

bool IniModel::Write(const std::string& section, const std::string& key, const std::string& value) {
    if (unreadable_) return false;  // never replace a file we could not read
    std::string sec = TrimBlanks(section), k = TrimBlanks(key);
    // The file keeps the value as given; the model holds what reading the file gives, so the
    // running program reads the same value as it will after a restart.
    const std::string trimmed = TrimBlanks(value);
    const Section* s = FirstSection(LowerCase(sec));
    if (s) {
        auto it = s->keys.find(LowerCase(k));
        if (it != s->keys.end()) {
            Line& l = lines_[it->second];
            // Nothing is written when the file exists and the line is already exactly name=value.
            // A line "k = v" written with v is still rewritten as "k=v".
            if (stamp_.exists && l.value == trimmed && l.text == l.name + "=" + value) return true;
            l.value = trimmed;
            // The key keeps its spelling from the file; the spacing and the rest of the line are
            // replaced.
            l.text = l.name + "=" + value;
        } else {
            // A new key goes after the section's last key line, ahead of trailing blanks and
            // comments. For example, header at 3, keys at 4 and 5 and a blank at 6 give at = 6;
            // with no keys, the new key goes right after the header.
            size_t at = s->header + 1;
            for (size_t i = s->header + 1; i < s->end; ++i)
                if (lines_[i].kind == Key) at = i + 1;
            Line l;
            l.kind = Key;
            l.name = k;
            l.value = trimmed;
            l.text = k + "=" + value;
            lines_.insert(lines_.begin() + static_cast<long>(at), std::move(l));
        }
    } else {
        // A missing section is appended at the end of the file with its one key.
        Line h;
        h.kind = Header;
        h.name = sec;
        h.text = "[" + sec + "]";
        lines_.push_back(std::move(h));
        Line l;
        l.kind = Key;
        l.name = k;
        l.value = trimmed;
        l.text = k + "=" + value;
        lines_.push_back(std::move(l));
    }
    Reindex();
    return Save();
}

bool IniModel::EraseSection(const std::string& section) {
    if (!stamp_.exists) return true;
    if (unreadable_) return false;
    std::string lower = LowerCase(TrimBlanks(section));
    std::vector<Line> kept;
    kept.reserve(lines_.size());
    bool erasing = false, changed = false;
    for (Line& l : lines_) {
        // Every section of that name is removed, each from its header to the next header; lines
        // before the first header are always kept.
        if (l.kind == Header) erasing = LowerCase(l.name) == lower;
        if (erasing) {
            changed = true;
            continue;
        }
        kept.push_back(std::move(l));
    }
    lines_ = std::move(kept);
    Reindex();
    return changed ? Save() : true;
}

bool IniModel::DeleteKey(const std::string& section, const std::string& key) {
    if (!stamp_.exists) return true;
    if (unreadable_) return false;
    const Section* s = FirstSection(LowerCase(TrimBlanks(section)));
    if (!s) return true;
    std::string lower = LowerCase(TrimBlanks(key));
    bool changed = false;
    // Walks backwards so an erase never shifts a line not yet visited. Every copy of the key in
    // the first section of that name is removed.
    for (size_t i = s->end; i-- > s->header + 1;) {
        if (lines_[i].kind == Key && LowerCase(lines_[i].name) == lower) {
            lines_.erase(lines_.begin() + static_cast<long>(i));
            changed = true;
        }
    }
    Reindex();
    return changed ? Save() : true;
}

namespace {

std::mutex gModelsMutex;
// A model lives only while some IniFile holds it; while it does, a later IniFile on the same path
// finds it here.
std::map<std::string, std::weak_ptr<IniModel>> gModels;

std::shared_ptr<IniModel> ModelFor(const std::string& path) {
    std::string key = CanonicalKey(path);
    std::lock_guard<std::mutex> lock(gModelsMutex);
    auto& slot = gModels[key];
    std::shared_ptr<IniModel> m = slot.lock();
    if (!m) {
        // Drop entries of files nobody holds any more, so the map does not grow without bound.
        for (auto it = gModels.begin(); it != gModels.end();) {
            // The slot operator[] just made is itself expired, so it is skipped rather than erased
            // while still referenced.
            if (it->first != key && it->second.expired()) it = gModels.erase(it);
            else ++it;
        }
        m = std::make_shared<IniModel>(key);
        gModels[key] = m;
    }
    return m;
}

// Accepts an optional sign, then decimal digits or hexadecimal digits after '$' or '0x'. Anything
// else, blanks included, fails.
bool ParseInt32(const std::string& text, int& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    if (p == end) return false;
    // The end - p > 2 test keeps a bare "0x" out of the hex branch; it then fails as decimal.
    if (*p == '$' || (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
        p += *p == '$' ? 1 : 2;
        if (p == end) return false;
        while (end - p > 1 && *p == '0') ++p;
        if (end - p > 8) return false;
        uint32_t v = 0;
        auto r = std::from_chars(p, end, v, 16);
        if (r.ec != std::errc() || r.ptr != end) return false;
        int32_t sv = static_cast<int32_t>(v);
        // The 32 bits are read as two's complement, so $FFFFFFFF gives -1, and -$1 also gives -1.
        out = neg ? static_cast<int32_t>(0u - v) : sv;
        return true;
    }
    if (*p < '0' || *p > '9') return false;
    // Parsed into 64 bits so a value just out of range is caught below: 2147483648 fails, while
    // -2147483648 passes.
    int64_t v = 0;
    auto r = std::from_chars(p, end, v, 10);
    if (r.ec != std::errc() || r.ptr != end) return false;
    if (neg) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

bool ParseFloat(std::string text, double& out) {
    if (text.empty()) return false;
    // A single comma counts as the decimal point, so 1,5 reads as 1.5. A comma together with a
    // point, or two commas, fails.
    size_t comma = text.find(',');
    if (comma != std::string::npos) {
        if (text.find('.') != std::string::npos || text.find(',', comma + 1) != std::string::npos) return false;
        text[comma] = '.';
    }
    const char* p = text.data();
    const char* end = p + text.size();
    // One leading '+' is skipped because from_chars accepts none; a second '+' fails.
    if (*p == '+') ++p;
    if (p == end || *p == '+') return false;
    // Only digits, the point, signs and exponent letters pass, which keeps out inf and nan, both
    // of which from_chars would accept.
    for (const char* q = p; q < end; ++q) {
        char c = *q;
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    }
    double v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    out = v;
    return true;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// The model is shared with every IniFile whose path canonicalises to the same key.
IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)), model_(ModelFor(fileName_)) {}
IniFile::~IniFile() = default;

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    const std::string* v = model_->FindValue(section, key);
    if (v) return StripQuotes(*v);
    // Windows hands a default back without its trailing blanks.
    const size_t end = defaultValue.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : defaultValue.substr(0, end + 1);
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const {
    std::string s = ReadString(section, key, "");
    int v = 0;
    // A missing key reads as empty, which does not parse, so the default is returned; the same
    // happens for any text that is not an integer.
    return ParseInt32(s, v) ? v : defaultValue;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
    // Any integer but 0 is true; text such as yes is not an integer and yields the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

double IniFile::ReadFloat(const std::string& section, const std::string& key, double defaultValue) const {
    std::string s = ReadString(section, key, "");
    double v = 0;
    return ParseFloat(s, v) ? v : defaultValue;
}

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // A line break would cut the value at the next read; refuse rather than corrupt it.
    if (HasLineBreak(value) || HasLineBreak(section) || HasLineBreak(key)) return false;
    std::string sec = TrimBlanks(section), k = TrimBlanks(key);
    // A ']' in the section would end its header early and an '=' in the key would split it. A key
    // starting with ';' or '[' would read back as a comment or a header.
    if (sec.empty() || k.empty() || sec.find(']') != std::string::npos || k.find('=') != std::string::npos ||
        k[0] == ';' || k[0] == '[')
        return false;
    std::lock_guard<std::mutex> lock(model_->mutex);
    // Refreshed first so the edit lands on what is on disk now rather than on an older parse.
    model_->Refresh();
    return model_->Write(sec, k, value);
}

bool IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    return WriteString(section, key, std::to_string(value));
}

bool IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

bool IniFile::WriteFloat(const std::string& section, const std::string& key, double value) {
    char buf[64];
    // to_chars gives the shortest text that reads back to the same double, always with '.' as the
    // point, which ParseFloat accepts.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    if (r.ec != std::errc()) return false;
    return WriteString(section, key, std::string(buf, r.ptr));
}

std::vector<std::string> IniFile::ReadSections() const {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    return model_->Sections();
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    return model_->Keys(section);
}

std::vector<std::string> IniFile::ReadSectionValues(const std::string& section) const {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    std::vector<std::string> out;
    for (const std::string& k : model_->Keys(section)) {
        const std::string* v = model_->FindValue(section, k);
        // For a key listed twice, FindValue returns the first line's value both times, so k=1 and
        // k=2 give k=1 twice.
        out.push_back(k + "=" + (v ? StripQuotes(*v) : std::string()));
    }
    return out;
}

bool IniFile::EraseSection(const std::string& section) {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    return model_->EraseSection(section);
}

bool IniFile::DeleteKey(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    return model_->DeleteKey(section, key);
}

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    return model_->FindValue(section, key) != nullptr;
}

bool IniFile::SectionExists(const std::string& section) const {
    std::lock_guard<std::mutex> lock(model_->mutex);
    model_->Refresh();
    // A section with no key lines, only comments or nothing at all, counts as absent.
    return !model_->Keys(section).empty();
}

bool IniFile::CreatePrivate(const std::string& fileName) {
    // Without O_TRUNC an existing file keeps its content. The mode given to open applies only on
    // creation and is masked by umask, so fchmod sets 0600 in both cases.
    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

}  // namespace kv
