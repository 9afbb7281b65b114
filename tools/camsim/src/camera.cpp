/*
 * A simulated camera keeps byte blocks, filled by BuildStore, as its parameter store.
 * HandleMessage reads each client message by type: gets are answered through Param, sets are
 * copied into the blocks, and session-level requests go back through Effects. The scripting sets
 * failSet, noAnswer and rawAnswers are consumed once per message type. The SD card list is
 * generated lazily, and its file sizes come from the current media loop. Most methods expect the
 * caller to hold `mutex`; LoginKey takes it itself, and only briefly.
 */
#include "camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include <openssl/rand.h>

#include "codec/ima_adpcm.h"

namespace camsim {

using kv::p2p::GetI32;
using kv::p2p::PutI32;

namespace {

// Counts samples, not bytes, for talkPcm. At 8000 samples a second this is 960000 samples.
constexpr size_t kTalkPcmCap = 8000 * 120;   // two minutes
// Each record is a 128-byte name followed by a 4-byte size, as written by the list reply.
constexpr size_t kSdRecordSize = 132;
// The reply is a 20-byte header plus 496 records of 132 bytes, which is 65492 bytes and stays
// under 65536.
constexpr int kSdMaxRecords = 496;           // keeps the list message under 64 KiB

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Grows the vector when the field runs past its end. Copies at most field-1 bytes so a zero always
// follows, then zero-fills the rest of the field: "abcdef" in a 4-byte field becomes "abc\0".
void PutText(std::vector<uint8_t>& v, size_t off, size_t field, const std::string& s) {
    if (off + field > v.size()) v.resize(off + field);
    size_t n = std::min(s.size(), field - 1);
    std::memcpy(v.data() + off, s.data(), n);
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(off + n), v.begin() + static_cast<std::ptrdiff_t>(off + field), 0);
}

// A text field: up to its first zero, never past the field or the data.
std::string GetText(const uint8_t* data, size_t len, size_t off, size_t field) {
    // An offset at or past the end of the data reads as an empty string.
    if (off >= len) return {};
    size_t n = std::min(field, len - off);
    const char* p = reinterpret_cast<const char*>(data + off);
    return std::string(p, strnlen(p, n));
}

// Short payloads read as zero wherever fewer than four bytes remain at the offset.
int32_t I32At(const uint8_t* data, size_t len, size_t off) { return off + 4 <= len ? GetI32(data + off) : 0; }

// Decodes %XX only when two hex digits follow, so a lone or truncated % is copied as it stands. A
// '+' becomes a space: "a%20b+c" gives "a b c".
std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// timegm reads the fields as UTC, with the month counted from 1 here.
int64_t UtcSeconds(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
}

// Resolution codes of the video block map to the stream's size code.
int SizeCodeForResolution(int res, int marker) {
    // With marker 0x80, resolution 0 maps to 0, 1 to 1 and anything else (3 in practice) to 2.
    // Other markers pass the value through unchanged.
    if (marker == 0x80) return res == 0 ? 0 : res == 1 ? 1 : 2;
    return res;
}

// This is the inverse used when building the video block. With marker 0x80, code 2 gives
// resolution 3, so resolution 3 gives code 2 and comes back as 3. Unlisted codes give 0.
int ResolutionForSize(int code, int marker) {
    if (marker == 0x80) return code == 1 ? 1 : code == 2 ? 3 : 0;
    return code == 1 ? 1 : code == 3 ? 3 : 0;
}

}  // namespace

// When no Wi-Fi networks are configured, two default entries are added so that the Wi-Fi list and
// the Wi-Fi set message have entries to list and match.
Camera::Camera(const CameraConfig& c) : cfg(c) {
    kv::p2p::NormaliseId(c.id, normId);
    if (cfg.wifi.empty()) {
        cfg.wifi.push_back({"HomeNet", 6, 1, 80});
        cfg.wifi.push_back({"Office 5G", 36, 3, 55});
    }
    BuildStore();
}

void Camera::BuildStore() {
    // The video block holds the resolution at offset 0, a word at 24 and the frame rate at 28.
    // Message 6 later rewrites offsets 0, 20, 24 and 28.
    videoBlock_.assign(32, 0);
    PutI32(videoBlock_, 0, ResolutionForSize(cfg.sizeCode, cfg.marker));
    PutI32(videoBlock_, 24, 0);
    PutI32(videoBlock_, 28, cfg.fps);
    alarmBlock_.assign(132, 0);
    PutI32(alarmBlock_, 4, 5);
    PutI32(alarmBlock_, 12, 1);
    // Offsets 16 to 96 hold 21 words of -1. Offsets 100 to 112 are preserved by message 28, and
    // offset 112 is also set by message 6 with field 13.
    sdBlock_.assign(116, 0);
    PutI32(sdBlock_, 0, 1);
    PutI32(sdBlock_, 4, 15);
    PutI32(sdBlock_, 12, 1);
    for (int i = 0; i < 21; ++i) PutI32(sdBlock_, 16 + 4 * static_cast<size_t>(i), -1);
    PutI32(sdBlock_, 100, 1);
    PutI32(sdBlock_, 104, 12001);   // free, MB
    PutI32(sdBlock_, 108, 30436);   // capacity, MB
    PutI32(sdBlock_, 112, 2048);
    ptzBlock_.assign(40, 0);
    armBlock_.assign(24, 0);
    presetBlock_.assign(144, 0);
    // These 64-byte zero blocks answer types 14 and 31 to 36 through Param's default branch,
    // including the batch sent for message 4.
    for (int t : {14, 31, 32, 33, 34, 35, 36}) blocks_[t].assign(64, 0);
    // At most 33 slots are filled. Slot i gets code 0x3A5C00 + i*0x101 + 1, so slot 0 is 0x3A5C01
    // and slot 1 is 0x3A5D02. Odd slots are type 7 and even slots type 1.
    int used = std::clamp(cfg.sensors, 0, 33);
    for (int i = 0; i < used; ++i) {
        sensors_[static_cast<size_t>(i)].code = 0x3A5C00u + static_cast<uint32_t>(i) * 0x101u + 1;
        sensors_[static_cast<size_t>(i)].type = i % 2 ? 7 : 1;
        sensors_[static_cast<size_t>(i)].name = "Sensor " + std::to_string(i + 1);
    }
}

// GetLoop waits until the loop for this shape is encoded, and returns null when the shape is out
// of range or the encoding failed.
std::shared_ptr<const MediaLoop> Camera::CurrentLoop() {
    int w, h;
    LoopSize(w, h);
    return GetLoop(codec(), w, h, cfg.gop, PictureKindOf(cfg.picture.c_str()));
}

void Camera::LoopSize(int& w, int& h) const {
    // A true size, set only when both values are positive, overrides the size tables.
    if (trueW > 0 && trueH > 0) {
        w = trueW;
        h = trueH;
        return;
    }
    AnnouncedSize(codec(), cfg.marker, cfg.sizeCode, w, h);
}

void Camera::StreamShape(int index, uint8_t& code, int& w, int& h) const {
    code = cfg.sizeCode;
    LoopSize(w, h);
    if (index != 1) return;
    // The sub stream: its own size code (320 x 180 or 320 x 240 from the tables, or the main
    // size's neighbour when the main stream already has that one), of another size than the main
    // stream unless the configuration names a size code.
    int sub = cfg.subSizeCode >= 0 ? cfg.subSizeCode : (cfg.sizeCode == 1 ? 0 : 1);
    int sw = 0, sh = 0;
    AnnouncedSize(codec(), cfg.marker, sub, sw, sh);
    // The halving applies only when no sub size code is configured. For example, 1280 x 720
    // becomes 640 x 360, and a width of 350 becomes 174.
    if (cfg.subSizeCode < 0 && sw == w && sh == h) {
        // A stream sized by its SPS: half the main picture, kept even.
        sw = std::max(16, (w / 2) & ~1);
        sh = std::max(16, (h / 2) & ~1);
    }
    code = static_cast<uint8_t>(sub);
    w = sw;
    h = sh;
}

bool Camera::LoginKey(const std::string& user, kv::p2p::PskKey& key, std::atomic<uint64_t>& derivations) {
    // One derivation of this camera at a time: a second login waits for it and takes its key.
    std::lock_guard<std::mutex> deriving(keyMutex_);
    // The cache key is user, a zero byte, then the password, so a password changed by message 10
    // misses the cache and starts a new derivation.
    std::string k;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An unknown user returns false before anything is derived or counted.
        if (user != cfg.user) return false;
        k = user + '\0' + cfg.password;
        auto it = keys_.find(k);
        if (it != keys_.end()) {
            key = it->second;
            return true;
        }
    }
    // The substring is the password part of the cache key. It is derived with `mutex` released,
    // and `derivations` counts only real derivations, never cache hits.
    const kv::p2p::PskKey made = kv::p2p::DerivePsk(k.substr(user.size() + 1), normId);
    ++derivations;
    std::lock_guard<std::mutex> lock(mutex);
    keys_.emplace(k, made);
    key = made;
    return true;
}

std::vector<std::shared_ptr<SessionLink>> Camera::Links() {
    std::vector<std::shared_ptr<SessionLink>> out;
    // Expired sessions are removed from the list while the live ones are collected.
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (auto s = it->lock()) {
            out.push_back(std::move(s));
            ++it;
        } else {
            it = sessions.erase(it);
        }
    }
    return out;
}

std::vector<uint8_t> Camera::DeviceInfo() const {
    // The block is 312 bytes: the version text at 0, the flags at 244 and two 32-byte texts at 248
    // and 280. All other bytes are zero.
    std::vector<uint8_t> v(312, 0);
    PutText(v, 0, 64, cfg.version);
    PutI32(v, 244, cfg.flags);
    PutText(v, 248, 32, cfg.text2);
    PutText(v, 280, 32, cfg.text3);
    return v;
}

std::vector<uint8_t> Camera::WifiList() const {
    // A count word is followed by one 204-byte record per network: the SSID at 0 and the three
    // words at 128, 196 and 200.
    std::vector<uint8_t> v(4 + 204 * cfg.wifi.size(), 0);
    PutI32(v, 0, static_cast<int32_t>(cfg.wifi.size()));
    for (size_t i = 0; i < cfg.wifi.size(); ++i) {
        size_t at = 4 + 204 * i;
        PutText(v, at, 64, cfg.wifi[i].ssid);
        PutI32(v, at + 128, cfg.wifi[i].at128);
        PutI32(v, at + 196, cfg.wifi[i].at196);
        PutI32(v, at + 200, cfg.wifi[i].at200);
    }
    return v;
}

std::vector<uint8_t> Camera::SensorList() const {
    // All 33 slots are always listed, each as a 144-byte record.
    std::vector<uint8_t> v(4 + 144 * sensors_.size(), 0);
    PutI32(v, 0, static_cast<int32_t>(sensors_.size()));
    for (size_t i = 0; i < sensors_.size(); ++i) {
        size_t at = 4 + 144 * i;
        const Sensor& s = sensors_[i];
        // An empty slot is written as code 0xFFFFFF. The code's three low bytes are stored
        // little-endian in the record's first three bytes.
        uint32_t code = s.code ? s.code : 0xFFFFFFu;
        v[at] = code & 0xFF;
        v[at + 1] = (code >> 8) & 0xFF;
        v[at + 2] = (code >> 16) & 0xFF;
        PutI32(v, at + 4, s.type);
        PutText(v, at + 8, 64, s.name);
        PutI32(v, at + 140, s.preset);
    }
    return v;
}

std::vector<uint8_t> Camera::DateBlock() const {
    std::vector<uint8_t> v(76, 0);
    // The current seconds plus the offset set by message 12, truncated to 32 bits.
    PutI32(v, 0, static_cast<int32_t>(NowMs() / 1000 + clockOffset_));
    PutI32(v, 4, zone_);
    PutI32(v, 8, ntpOn_);
    PutText(v, 12, 64, ntpServer_);
    return v;
}

// Returns a fresh copy of the stored block, so callers may edit the result. Types not listed here
// and not present in blocks_ give an empty vector.
std::vector<uint8_t> Camera::Param(int type) {
    switch (type) {
    case 2: return videoBlock_;
    case 13: return DeviceInfo();
    case 20: return WifiList();
    case 22: return sdBlock_;
    case 37: return DateBlock();
    case 38: return alarmBlock_;
    case 52: return armBlock_;
    case 55: return SensorList();
    case 57: {
        std::vector<uint8_t> v = presetBlock_;
        // The shared preset is written only into the copy, at offset 140.
        PutI32(v, 140, globalPreset_);
        return v;
    }
    case 19: return ptzBlock_;
    default: {
        auto it = blocks_.find(type);
        return it == blocks_.end() ? std::vector<uint8_t>{} : it->second;
    }
    }
}

std::vector<uint8_t> Camera::SensorAlarm(int slot, int event) {
    std::vector<uint8_t> v(96, 0);
    uint32_t code = 0;
    int32_t type = 1;
    // A slot outside 0 to 32 still reports that slot number, with code 0 and type 1.
    if (slot >= 0 && slot < 33) {
        code = sensors_[static_cast<size_t>(slot)].code;
        type = sensors_[static_cast<size_t>(slot)].type;
    }
    PutI32(v, 0, 1);
    PutI32(v, 4, static_cast<int32_t>(code & 0xFF));
    PutI32(v, 8, static_cast<int32_t>((code >> 8) & 0xFF));
    PutI32(v, 12, static_cast<int32_t>((code >> 16) & 0xFF));
    PutI32(v, 84, type);
    PutI32(v, 88, event);
    PutI32(v, 92, slot);
    return v;
}

std::vector<uint8_t> Camera::MatchRecord() {
    size_t slot = 0;
    while (slot < sensors_.size() && sensors_[slot].code != 0) ++slot;
    uint8_t code[3];
    RAND_bytes(code, sizeof code);
    std::vector<uint8_t> v(96, 0);
    PutI32(v, 0, 1);
    PutI32(v, 4, code[0]);
    PutI32(v, 8, code[1]);
    // Forcing the third byte odd makes the whole code nonzero. A zero code marks an empty slot and
    // would be replaced by message 54.
    PutI32(v, 12, code[2] | 1);   // never the empty code
    PutI32(v, 84, 1);
    PutI32(v, 88, 1);
    PutI32(v, 92, slot < sensors_.size() ? static_cast<int32_t>(slot) : -1);
    // The code is remembered only when a free slot exists, so that message 54 can add the sensor
    // with this code. With all 33 slots full, the record reports slot -1.
    if (slot < sensors_.size())
        heard_[static_cast<int32_t>(slot)] = code[0] | (code[1] << 8) | (static_cast<uint32_t>(code[2] | 1) << 16);
    return v;
}

std::vector<SdFile>& Camera::SdFiles() {
    // Built once only. Message 49 clears sd_ after this flag is set, so a cleared card stays
    // empty.
    if (!sdBuilt_) {
        sdBuilt_ = true;
        const int64_t base = UtcSeconds(2024, 3, 1, 0, 0, 0);
        for (int i = 0; i < cfg.sdFiles; ++i) {
            SdFile f;
            // File i starts i*3 hours plus (i%7) minutes plus (i%13) seconds after the base. File
            // 8 starts at 20240302000108, lasts 6+8%10 = 14 seconds, and is named
            // 20240302000108_010.h264.
            f.start = base + static_cast<int64_t>(i) * 3 * 3600 + (i % 7) * 60 + (i % 13);
            f.seconds = 6 + i % 10;
            std::time_t t = static_cast<std::time_t>(f.start);
            std::tm tm{};
            gmtime_r(&t, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
            static const char* kGroups3[3] = {"000", "100", "010"};
            static const char* kGroups4[3] = {"0000", "0100", "0001"};
            if (i % 50 == 49)
                f.name = std::string(stamp) + "_00001.h264";   // 25 characters: not a recording name
            else if (i % 2 == 0)
                f.name = std::string(stamp) + "_" + kGroups3[i % 3] + ".h264";
            else
                f.name = std::string(stamp) + "_" + kGroups4[i % 3] + ".h264";
            sd_.push_back(std::move(f));
        }
    }
    return sd_;
}

SdFile* Camera::FindSd(const std::string& name) {
    // Builds the list on first use. The pointer stays valid only until sd_ changes.
    for (auto& f : SdFiles())
        if (f.name == name) return &f;
    return nullptr;
}

// Merges video at 25 frames a second (every 40 ms) and audio blocks every 64 ms in time order,
// with video first on a tie (0, 320, 640 ms...). A 6-second file gives 150 frames and 6000/64 = 93
// audio blocks.
std::vector<SdPacket> Camera::SdPackets(const SdFile& f) {
    std::vector<SdPacket> out;
    int frames = f.seconds * 25;
    int blocks = f.seconds * 1000 / 64;
    int v = 0, a = 0;
    while (v < frames || a < blocks) {
        int64_t tv = v < frames ? static_cast<int64_t>(v) * 40 : INT64_MAX;
        int64_t ta = a < blocks ? static_cast<int64_t>(a) * 64 : INT64_MAX;
        if (tv <= ta) {
            out.push_back({true, static_cast<size_t>(v), tv, static_cast<uint32_t>(v + 1)});
            ++v;
        } else {
            out.push_back({false, 0, ta, 0});
            ++a;
        }
    }
    return out;
}

int32_t Camera::SdSize(SdFile& f) {
    // The size is computed once and then cached in the file entry.
    if (f.size >= 0) return f.size;
    auto loop = CurrentLoop();
    int64_t total = 0;
    for (const SdPacket& p : SdPackets(f)) {
        if (p.video)
            total += 32 + (loop && !loop->frames.empty() ? static_cast<int64_t>(loop->frames[p.loopIndex % loop->frames.size()].data.size()) : 0);
        else
            total += 32 + 256;
    }
    // The total is capped at INT32_MAX because it is sent as a 32-bit word.
    f.size = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    return f.size;
}

void Camera::HandleTalk(const uint8_t* data, size_t len) {
    // Each ADPCM byte decodes to two samples.
    std::vector<int16_t> pcm(len * 2);
    AdpcmDecode(data, static_cast<int>(len), pcm.data(), 0, 0);
    talk.blocks++;
    talk.bytes += len;
    for (int16_t s : pcm) talkSquares += static_cast<double>(s) * s;
    talkSamples += pcm.size();
    // The RMS runs over every sample heard, not just this block.
    talk.rms = talkSamples ? std::sqrt(talkSquares / static_cast<double>(talkSamples)) : 0;
    talk.lastPcm.insert(talk.lastPcm.end(), pcm.begin(), pcm.end());
    // lastPcm keeps the most recent four times this block's sample count.
    if (talk.lastPcm.size() > 4 * pcm.size()) talk.lastPcm.erase(talk.lastPcm.begin(), talk.lastPcm.end() - static_cast<std::ptrdiff_t>(4 * pcm.size()));
    // A block is stored only if it fits whole, so talkPcm stops growing just below two minutes.
    if (talkPcm.size() + pcm.size() <= kTalkPcmCap) talkPcm.insert(talkPcm.end(), pcm.begin(), pcm.end());
}

void Camera::HandleMessage(int32_t type, const uint8_t* data, size_t len, std::vector<OutMessage>& out, Effects& fx) {
    msgLog.push_back({type, static_cast<int32_t>(len)});
    // When the log passes 4096 entries, the oldest 1024 are dropped.
    if (msgLog.size() > 4096) msgLog.erase(msgLog.begin(), msgLog.begin() + 1024);
    // Each scripted failure or silence applies to one message of its type: erasing it both tests
    // and consumes it.
    bool fail = failSet.erase(type) > 0;
    bool silent = noAnswer.erase(type) > 0;
    auto reply = [&](int32_t t, std::vector<uint8_t> payload) {
        // Silence drops replies only. Sets still change state unless `fail` also blocks them.
        if (!silent) out.push_back({t, std::move(payload)});
    };
    auto result = [&](int32_t t, bool ok, int32_t okValue = 1, int32_t failValue = 0) {
        std::vector<uint8_t> v(4, 0);
        // A scripted failure sends failValue even when the request itself was valid.
        PutI32(v, 0, (ok && !fail) ? okValue : failValue);
        reply(t, std::move(v));
    };
    auto stored = [&](std::vector<uint8_t>& block, size_t need) {
        // Exactly `need` bytes are kept and any extra is ignored. A short payload leaves the block
        // unchanged and reports failure.
        if (len < need) return false;
        block.assign(data, data + need);
        return true;
    };
    switch (type) {
    // Gets.
    case 2: case 13: case 14: case 20: case 22: case 52: case 55: case 57: {
        // A scripted raw answer is sent once in place of the stored one and then removed.
        auto raw = rawAnswers.find(type);
        if (raw != rawAnswers.end()) {
            std::vector<uint8_t> v = std::move(raw->second);
            rawAnswers.erase(raw);
            reply(type, std::move(v));
            return;
        }
        reply(type, Param(type));
        return;
    }
    case 4:
        // Answers with the eight blocks 31 to 38: 37 is the date block, 38 the alarm block, and
        // the rest come from blocks_.
        for (int t = 31; t <= 38; ++t) reply(t, Param(t));
        return;
    // PTZ.
    case 3:
        ptz.push_back({NowMs(), 3, I32At(data, len, 0), 0});
        return;
    case 6: {
        // `a` selects the field and `b` gives its value. Only the fields handled here are
        // acknowledged; any other `a` is logged without a reply.
        int32_t a = I32At(data, len, 0), b = I32At(data, len, 4);
        ptz.push_back({NowMs(), 6, a, b});
        bool video = true;
        switch (a) {
        case 0:
            // The resolution changes only for values 0, 1 and 3. Under marker 0x80, b=3 gives size
            // code 2. A real change bumps sizeVersion and clears pendingAtP.
            if (b == 0 || b == 1 || b == 3) {
                PutI32(videoBlock_, 0, b);
                int code = SizeCodeForResolution(b, cfg.marker);
                if (code != cfg.sizeCode) {
                    cfg.sizeCode = static_cast<uint8_t>(code);   // from the next I frame on
                    pendingAtP = false;
                    sizeVersion++;
                }
            }
            break;
        case 3: PutI32(videoBlock_, 24, b); break;
        case 5: PutI32(videoBlock_, 20, b); break;
        case 6: PutI32(videoBlock_, 28, b); break;
        case 13: PutI32(sdBlock_, 112, b); break;
        case 16: break;
        default: video = false;
        }
        if (video) reply(6, std::vector<uint8_t>(4, 0));
        return;
    }
    case 8:
        return;   // "apply": logged above
    // Sets with a result.
    case 7: case 15: case 16: case 17:
        // The whole payload is stored as given, with no length check.
        blocks_[type].assign(data, data + len);
        result(type, true);
        return;
    case 10: {
        // The user name is at offset 256 and the new password at 320, in a payload of at least 384
        // bytes.
        bool ok = len >= 384 && GetText(data, len, 256, 64) == cfg.user;
        std::string pw = GetText(data, len, 320, 64);
        // A 64-byte field with no zero reads as 64 characters and is rejected, so the password
        // must be 1 to 63 characters.
        ok = ok && !pw.empty() && pw.size() <= 63;
        if (ok && !fail) cfg.password = pw;   // applies to new sessions
        result(10, ok);
        return;
    }
    case 11: {
        // A payload of at least 812 bytes, starting with the word 1, must name a configured
        // network. The SSID is at offset 4 and the key at 684, both URL-decoded.
        bool ok = len >= 812 && I32At(data, len, 0) == 1;
        std::string ssid = UrlDecode(GetText(data, len, 4, 128));
        std::string key = UrlDecode(GetText(data, len, 684, 128));
        bool match = false;
        for (const WifiEntry& e : cfg.wifi)
            if (e.ssid == ssid && e.at200 == I32At(data, len, 132) && e.at196 == I32At(data, len, 136) &&
                e.at128 == I32At(data, len, 140))
                match = true;
        result(11, ok && match && key.size() <= 127);
        return;
    }
    case 12: {
        bool ok = len >= 76;
        if (ok && !fail) {
            // The sent time is read unsigned, and the offset is kept as the difference from now.
            // DateBlock adds it back to the clock on each read.
            clockOffset_ = static_cast<int64_t>(static_cast<uint32_t>(I32At(data, len, 0))) - NowMs() / 1000;
            zone_ = I32At(data, len, 4);
            ntpOn_ = I32At(data, len, 8);
            ntpServer_ = GetText(data, len, 12, 64);
        }
        result(12, ok);
        return;
    }
    case 18: result(18, stored(alarmBlock_, 132)); return;
    case 19: result(19, stored(ptzBlock_, 40)); return;
    case 28: {
        // At least 116 bytes are needed, and only those are stored.
        bool ok = len >= 116;
        if (ok && !fail) {
            // The card's state and capacity are the camera's, not the writer's.
            std::vector<uint8_t> keep(sdBlock_.begin() + 100, sdBlock_.begin() + 112);
            sdBlock_.assign(data, data + 116);
            std::copy(keep.begin(), keep.end(), sdBlock_.begin() + 100);
        }
        result(28, ok);
        return;
    }
    case 39:
        // The text is kept raw, at any length, including zero bytes.
        text39_.assign(reinterpret_cast<const char*>(data), len);
        result(39, true);
        return;
    case 49: {
        // Formats the card: the user name must be at offset 0.
        bool ok = GetText(data, len, 0, 64) == cfg.user;
        if (ok && !fail) {
            // Building the list first means it is not regenerated after the clear. This result
            // reports 0 on success and -1 on failure.
            SdFiles();
            sd_.clear();
        }
        result(49, ok, 0, -1);
        return;
    }
    case 50:
        if (len >= 388) blocks_[50].assign(data, data + 388);   // the upgrade order, for tests
        // The result goes out as type 10241, not as the request's own type.
        result(10241, len >= 388);
        return;
    // Sensors: no results.
    case 51: {
        int32_t cmd = I32At(data, len, 0);
        // Commands 0 and 1 store a 24-byte block, with word 0 cleared and word 4 set to 1 for
        // command 0 and to 0 for command 1. Commands 2 and 3 report the start and stop of matching
        // to the session.
        if ((cmd == 0 || cmd == 1) && len >= 24) {
            armBlock_.assign(data, data + 24);
            PutI32(armBlock_, 0, 0);
            PutI32(armBlock_, 4, cmd == 0 ? 1 : 0);
        } else if (cmd == 2) {
            fx.matchStart = true;
        } else if (cmd == 3) {
            fx.matchStop = true;
        }
        return;
    }
    case 53: {
        int32_t slot = I32At(data, len, 0);
        // Resets the slot, which then lists as empty.
        if (len >= 144 && slot >= 0 && slot < 33) sensors_[static_cast<size_t>(slot)] = Sensor{};
        return;
    }
    case 54: {
        int32_t slot = I32At(data, len, 0);
        if (len >= 144 && slot >= 0 && slot < 33) {
            Sensor& s = sensors_[static_cast<size_t>(slot)];
            s.type = I32At(data, len, 4);
            s.name = GetText(data, len, 8, 132);
            // A sensor heard while matching keeps the code it reported.
            auto heard = heard_.find(slot);
            if (heard != heard_.end()) {
                s.code = heard->second;
                heard_.erase(heard);
            }
            // A slot with no reported or earlier code gets 0x5A0000 + slot*0x111 + 1, so slot 2
            // gets 0x5A0223.
            if (!s.code) s.code = 0x5A0000u + static_cast<uint32_t>(slot) * 0x111u + 1;
        }
        return;
    }
    case 56: {
        int32_t slot = I32At(data, len, 0);
        if (len < 144) return;
        // Slot 255 sets the shared preset, which message 57 reports at offset 140.
        if (slot == 255) globalPreset_ = I32At(data, len, 140);
        else if (slot >= 0 && slot < 33) sensors_[static_cast<size_t>(slot)].preset = I32At(data, len, 140);
        return;
    }
    // SD card.
    case 23: {
        // The query holds a page, a per-page count (clamped 0 to 496) and two times of six words
        // each, for a start and an end that are both inclusive.
        if (len < 56) return;
        int32_t page = std::max(0, I32At(data, len, 0));
        int32_t per = std::clamp(I32At(data, len, 4), 0, kSdMaxRecords);
        auto at = [&](size_t off) { return I32At(data, len, off); };
        int64_t from = UtcSeconds(at(8), at(12), at(16), at(20), at(24), at(28));
        int64_t to = UtcSeconds(at(32), at(36), at(40), at(44), at(48), at(52));
        std::vector<SdFile*> match;
        for (auto& f : SdFiles())
            if (f.start >= from && f.start <= to) match.push_back(&f);
        // For example, with 10 matches, 4 per page and page 2, listing starts at match 8 and sends
        // n = 2. A page past the end, or a per-page count of 0, sends no records.
        int64_t first = static_cast<int64_t>(page) * per;
        int32_t n = 0;
        if (first < static_cast<int64_t>(match.size()))
            n = static_cast<int32_t>(std::min<int64_t>(per, static_cast<int64_t>(match.size()) - first));
        std::vector<uint8_t> v(20 + kSdRecordSize * static_cast<size_t>(n), 0);
        // The header gives the records sent, the total matches and the page; bytes 12 to 19 stay
        // zero.
        PutI32(v, 0, n);
        PutI32(v, 4, static_cast<int32_t>(match.size()));
        PutI32(v, 8, page);
        for (int32_t i = 0; i < n; ++i) {
            SdFile* f = match[static_cast<size_t>(first + i)];
            size_t off = 20 + kSdRecordSize * static_cast<size_t>(i);
            PutText(v, off, 128, f->name);
            PutI32(v, off + 128, SdSize(*f));
        }
        reply(23, std::move(v));
        return;
    }
    case 41: {
        std::string name = GetText(data, len, 0, 128);
        int32_t pos = I32At(data, len, 128);
        // Every request is logged. Playback starts only for a full 132-byte request that names an
        // existing file.
        sdLog.push_back({name, pos});
        if (len >= 132 && FindSd(name)) {
            fx.sdStart = true;
            fx.sdName = name;
            fx.sdPos = pos;
        }
        return;
    }
    case 48:
        // A stop is logged as an empty name at position -1.
        sdLog.push_back({"", -1});
        fx.sdStop = true;
        return;
    default:
        return;   // unknown messages are logged and ignored
    }
}

}  // namespace camsim
