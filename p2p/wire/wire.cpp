/*
 * Builds and checks the frames of the wire protocol: a header of two magic bytes, a version, a
 * type and a 32-bit little-endian body length, then a body that each type bounds. FrameReader
 * gathers received bytes and checks each header against its accepted types and MaxBody. It
 * validates each body with ValidBody and keeps whole frames in a growable ring, which Next hands
 * out by swapping buffers. The rest builds and parses lookup bodies, normalises IDs, and reads the
 * server text: addresses, then name=value timeouts, optionally in a two-letters-per-byte form. PSK
 * keys are derived with PBKDF2-HMAC-SHA256.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "platform/byte_io.h"

namespace kv::p2p {

const char* const kDefaultServerText =
    "DBDCDHCODACODACODBDKDDDCDBDADA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Types not listed get 0; ValidBody rejects their frames anyway.
size_t MaxBody(uint8_t type) {
    switch (type) {
    case kLookup: return 64;
    case kLookupReply: return 260;
    case kHello: return 1;
    case kWelcome: return 2;
    case kMsg: return 4 + kMaxMsgPayload;
    case kAv: return kAvPrefix + kFrameHeadSize + kMaxAvPayload;
    case kCtrl: return 8;
    case kTalk: return kMaxTalk;
    case kPing:
    case kPong: return 8;
    case kBye: return 1;
    default: return 0;
    }
}

// Visible ASCII only, 0x21 to 0x7E: a space or control byte makes a lookup reply's host invalid.
static bool PrintableText(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x21 || p[i] > 0x7E) return false;
    return true;
}

// The length is checked against MaxBody first, so the per-type checks only see bounded input; a
// null body passes only when empty.
bool ValidBody(uint8_t type, const uint8_t* body, size_t len) {
    if (len > MaxBody(type)) return false;
    if (len > 0 && !body) return false;
    kv::ByteReader r(body, len);
    switch (type) {
    case kLookup: {
        std::string id;
        return ParseLookup(body, len, id);
    }
    case kLookupReply: {
        LookupReply reply;
        return ParseLookupReply(body, len, reply);
    }
    case kHello: return len == 1;
    case kWelcome: {
        // Exactly two bytes: one of the three known result codes, then a mode of 0 or 1.
        if (len != 2) return false;
        uint8_t result = r.u8(), mode = r.u8();
        return (result == kWelcomeOk || result == kWelcomeOffline || result == kWelcomeBusy) && mode <= 1;
    }
    case kMsg: return len >= 4;
    case kAv: {
        // The first byte is the channel and the next three must be zero; after 16 skipped bytes, a
        // little-endian length must equal exactly the bytes after kAvPrefix + kFrameHeadSize.
        if (len < kAvPrefix + kFrameHeadSize) return false;
        uint8_t channel = r.u8();
        if (channel > kChanPlayback) return false;
        if (r.u8() != 0 || r.u8() != 0 || r.u8() != 0) return false;
        r.skip(16);
        uint32_t payload = r.u32le();
        return r.ok() && payload == len - kAvPrefix - kFrameHeadSize;
    }
    case kCtrl: {
        // Eight bytes: an op from kCtrlVideoOn to kCtrlTalkOff and three zero bytes; the last four
        // bytes are not looked at here.
        if (len != 8) return false;
        uint8_t op = r.u8();
        return op >= kCtrlVideoOn && op <= kCtrlTalkOff && r.u8() == 0 && r.u8() == 0 && r.u8() == 0;
    }
    case kTalk: return len >= 1;
    case kPing:
    case kPong: return len == 8;
    case kBye: return len == 1 && body[0] <= kByeCredentials;
    default: return false;
    }
}

// Appends in place, so frames queued one after another share one buffer; a length of 300 is
// written 2C 01 00 00.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, const void* body, size_t len) {
    size_t at = out.size();
    out.resize(at + kHeaderSize + len);
    uint8_t* p = out.data() + at;
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kVersion;
    p[3] = type;
    uint32_t n = static_cast<uint32_t>(len);
    p[4] = n & 0xFF; p[5] = (n >> 8) & 0xFF; p[6] = (n >> 16) & 0xFF; p[7] = (n >> 24) & 0xFF;
    if (len) std::memcpy(p + kHeaderSize, body, len);
}

// A buffer over twice the recent maximum plus kKeepFloor is freed first. One too small for len
// grows to 1.5 times max(len, recent): len 800 with recent 1200 reserves 1800.
void ReuseAssign(std::vector<uint8_t>& buf, const uint8_t* data, size_t len, size_t recent) {
    if (buf.capacity() > 2 * recent + kKeepFloor) std::vector<uint8_t>().swap(buf);
    if (buf.capacity() < len) {
        // Room for the largest recent size too: every buffer that goes round grows once, not
        // again at each larger picture.
        const size_t room = std::max(len, recent);
        // Cleared before reserving, so the reallocation copies no old bytes.
        buf.clear();
        buf.reserve(room + room / 2);
    }
    buf.assign(data, data + len);
}

std::vector<uint8_t> MakeFrame(uint8_t type, const void* body, size_t len) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + len);
    AppendFrame(out, type, body, len);
    return out;
}

std::vector<uint8_t> MakeFrame(uint8_t type, const std::vector<uint8_t>& body) {
    return MakeFrame(type, body.data(), body.size());
}

FrameReader::FrameReader(std::vector<uint8_t> accepted) : accepted_(std::move(accepted)) {}

// With a 100-byte body and 40 bytes held this gives 60; it is at least 1, so a caller always asks
// for something.
size_t FrameReader::Wanted() const {
    size_t have = end_ - pos_;
    size_t need = haveHeader_ ? bodyLen_ : kHeaderSize;
    return need > have ? need - have : 1;
}

// The length is checked against MaxBody before the body is awaited, so Wanted never asks for more
// than that bound.
bool FrameReader::ParseHeader() {
    const uint8_t* p = buf_.data() + pos_;
    kv::ByteReader r(p, kHeaderSize);
    uint8_t m0 = r.u8(), m1 = r.u8(), version = r.u8(), type = r.u8();
    uint32_t len = r.u32le();
    if (m0 != kMagic0 || m1 != kMagic1 || version != kVersion) return false;
    if (std::find(accepted_.begin(), accepted_.end(), type) == accepted_.end()) return false;
    if (len > MaxBody(type)) return false;
    type_ = type;
    bodyLen_ = len;
    haveHeader_ = true;
    pos_ += kHeaderSize;
    return true;
}

uint8_t* FrameReader::Space(size_t len) {
    // Keep the buffer from growing with consumed bytes.
    if (pos_ > 0 && (pos_ >= 65536 || pos_ == end_)) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // Empty and far larger than the recent frames need (a huge frame went through): given back.
    // In a steady stream it holds at most one frame, the consumed bytes above and a read.
    if (end_ == 0 && buf_.size() > 2 * recent_.Max() + 2 * kKeepFloor + len) std::vector<uint8_t>().swap(buf_);
    // Grown only: bytes past end_ are room, never data.
    if (buf_.size() < end_ + len) buf_.resize(end_ + len);
    // Commit must follow with the number of bytes actually written here; a later Space may move
    // the buffer.
    return buf_.data() + end_;
}

// After a failure every later Feed returns false without storing anything.
bool FrameReader::Feed(const uint8_t* data, size_t len) {
    if (failed_) return false;
    if (len == 0) return true;
    std::memcpy(Space(len), data, len);
    return Commit(len);
}

bool FrameReader::Commit(size_t len) {
    if (failed_) return false;
    // Clamped to the room after end_, so a Commit larger than the space handed out counts only
    // what fits.
    end_ += std::min(len, buf_.size() - end_);
    // Parses as many whole frames as the bytes allow; once a header is parsed, haveHeader_ means
    // pos_ points at its body.
    for (;;) {
        size_t have = end_ - pos_;
        if (!haveHeader_) {
            if (have < kHeaderSize) break;
            if (!ParseHeader()) {
                failed_ = true;
                return false;
            }
            continue;
        }
        if (have < bodyLen_) break;
        // failed_ stays set for good, but frames already in the ring stay readable through Next.
        if (!ValidBody(type_, buf_.data() + pos_, bodyLen_)) {
            failed_ = true;
            return false;
        }
        if (count_ == ring_.size()) {
            // A full ring grows, its frames kept in order.
            std::vector<Frame> grown(ring_.size() ? ring_.size() * 2 : 8);
            // Copied in logical order so the oldest frame lands at index 0: with head 6 of 8,
            // slots 6, 7, 0, 1 and so on.
            for (size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            ring_.swap(grown);
            head_ = 0;
        }
        recent_.Note(bodyLen_);
        Frame& f = ring_[(head_ + count_) % ring_.size()];
        f.type = type_;
        // ReuseAssign keeps the slot's buffer, which may be one Next took from the caller.
        ReuseAssign(f.body, buf_.data() + pos_, bodyLen_, recent_.Max());
        ++count_;
        pos_ += bodyLen_;
        haveHeader_ = false;
    }
    return true;
}

bool FrameReader::Next(Frame& out) {
    if (count_ == 0) return false;
    Frame& front = ring_[head_];
    out.type = front.type;
    out.body.swap(front.body);   // the slot keeps the caller's buffer for a later frame
    head_ = (head_ + 1) % ring_.size();
    // Emptied: the next frame takes the first slot again, so a stream of one frame a read goes
    // round two buffers (this slot's and the caller's), not one per slot, each grown to the
    // largest picture.
    if (--count_ == 0) head_ = 0;
    return true;
}

std::vector<uint8_t> EncodeLookup(const std::string& normId) {
    std::vector<uint8_t> body;
    kv::ByteWriter w(body);
    w.u8(static_cast<uint8_t>(normId.size())).bytes(normId.data(), normId.size());
    return MakeFrame(kLookup, body);
}

// The body must be exactly a length byte and that many bytes, and the ID must already be in normal
// form: "ab-1" is refused, not normalised.
bool ParseLookup(const uint8_t* body, size_t len, std::string& normId) {
    kv::ByteReader r(body, len);
    size_t n = r.u8();
    if (!r.ok() || n < 1 || n > kMaxIdLen || r.remaining() != n) return false;
    std::string raw(reinterpret_cast<const char*>(r.cursor()), n);
    std::string norm;
    if (!NormaliseId(raw, norm) || norm != raw) return false;
    normId = std::move(norm);
    return true;
}

std::vector<uint8_t> EncodeLookupReply(const LookupReply& reply) {
    std::vector<uint8_t> body;
    kv::ByteWriter w(body);
    // A host over 255 bytes is cut to 255 so its length fits the one-byte count after status, mode
    // and the little-endian port.
    size_t n = std::min<size_t>(reply.host.size(), 255);
    w.u8(reply.status).u8(reply.mode).u16le(reply.port).u8(static_cast<uint8_t>(n)).bytes(reply.host.data(), n);
    return MakeFrame(kLookupReply, body);
}

bool ParseLookupReply(const uint8_t* body, size_t len, LookupReply& out) {
    kv::ByteReader r(body, len);
    LookupReply reply;
    reply.status = r.u8();
    reply.mode = r.u8();
    reply.port = r.u16le();
    size_t n = r.u8();
    if (!r.ok() || r.remaining() != n) return false;
    if (reply.status > kLookupOffline || reply.mode > 1) return false;
    // Only an online reply needs a nonempty printable host and a nonzero port; host bytes of other
    // statuses are accepted but dropped.
    if (reply.status == kLookupOnline) {
        if (n == 0 || reply.port == 0 || !PrintableText(r.cursor(), n)) return false;
        reply.host.assign(reinterpret_cast<const char*>(r.cursor()), n);
    }
    out = std::move(reply);
    return true;
}

bool ParseLookupReplyFrame(const uint8_t* data, size_t len, LookupReply& out) {
    FrameReader reader({kLookupReply});
    if (!reader.Feed(data, len)) return false;
    Frame f;
    Frame extra;
    // Exactly one lookup-reply frame: a second frame or leftover bytes of a partial one fail.
    if (!reader.Next(f) || reader.Next(extra) || reader.Buffered() != 0) return false;
    return ParseLookupReply(f.body.data(), f.body.size(), out);
}

std::vector<uint8_t> MakeAvBody(uint8_t channel, const uint8_t* packet, size_t len) {
    // Zero-filled apart from the channel byte, so the three zero bytes ValidBody requires after it
    // hold.
    std::vector<uint8_t> body(kAvPrefix + len);
    body[0] = channel;
    if (len) std::memcpy(body.data() + kAvPrefix, packet, len);
    return body;
}

// Drops dashes and upper-cases letters; any other character fails. "ab-12" gives "AB12", while
// "--" is empty and fails, as does an ID longer than kMaxIdLen once its dashes are gone.
bool NormaliseId(const std::string& in, std::string& out) {
    std::string s;
    s.reserve(in.size());
    for (char c : in) {
        if (c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
        s.push_back(c);
    }
    if (s.empty() || s.size() > kMaxIdLen) return false;
    out = std::move(s);
    return true;
}

static bool ParseWhole(const std::string& s, long long lo, long long hi, long long& v) {
    // At most nine digits keeps x under 10^9, far inside long long; leading zeros are accepted, so
    // "0080" is 80.
    if (s.empty() || s.size() > 9) return false;
    long long x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    if (x < lo || x > hi) return false;
    v = x;
    return true;
}

static bool ParseEntry(const std::string& e, ServerEntry& out) {
    std::string host, port;
    // "[addr]:port" allows hex digits, colons and dots inside the brackets. An unbracketed entry
    // needs exactly one colon, so a bare IPv6 address is refused, and its host is letters, digits,
    // dots and dashes, up to 253.
    if (!e.empty() && e[0] == '[') {
        size_t close = e.find(']');
        if (close == std::string::npos || close + 1 >= e.size() || e[close + 1] != ':') return false;
        host = e.substr(1, close - 1);
        port = e.substr(close + 2);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
    } else {
        size_t colon = e.rfind(':');
        if (colon == std::string::npos || e.find(':') != colon) return false;
        host = e.substr(0, colon);
        port = e.substr(colon + 1);
        if (host.empty() || host.size() > 253) return false;
        for (char c : host)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-'))
                return false;
    }
    long long p = 0;
    if (!ParseWhole(port, 1, 65535, p)) return false;
    out.host = host;
    out.port = static_cast<uint16_t>(p);
    return true;
}

// Each letter A to P carries four bits, high nibble first: "EB" is 0x41. The 42 bytes end at the
// first zero, and what remains must be printable ASCII, space included.
static std::string DecodeLetters(const std::string& text, bool& ok) {
    ok = false;
    if (text.size() != 84) return {};
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        char a = text[i], b = text[i + 1];
        if (a < 'A' || a > 'P' || b < 'A' || b > 'P') return {};
        bytes.push_back(static_cast<char>(((a - 'A') << 4) | (b - 'A')));
    }
    size_t end = bytes.find('\0');
    if (end != std::string::npos) bytes.resize(end);
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return {};
    ok = true;
    return bytes;
}

ServerConfig ParseServerText(const char* text) {
    ServerConfig cfg;
    if (!text) return cfg;
    std::string s(text);
    // Only an 84-character text made only of the letters A to P is decoded; anything else is read
    // as plain text.
    if (s.size() == 84 && s.find_first_not_of("ABCDEFGHIJKLMNOP") == std::string::npos) {
        bool ok = false;
        s = DecodeLetters(s, ok);
        if (!ok) return cfg;
    }
    if (s.empty() || s.size() > 1024) return cfg;
    // The first part is the address list and each later part a name=value setting; an empty part,
    // such as one left by a trailing ';', has no '=' and rejects the whole text.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t semi = s.find(';', start);
        parts.push_back(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // Address list.
    {
        const std::string& list = parts[0];
        size_t at = 0;
        for (;;) {
            size_t comma = list.find(',', at);
            std::string e = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            ServerEntry entry;
            // A bad entry or a fifth address returns an empty ServerConfig, dropping entries
            // already parsed.
            if (!ParseEntry(e, entry)) return ServerConfig{};
            cfg.entries.push_back(entry);
            if (cfg.entries.size() > 4) return ServerConfig{};
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        if (eq == std::string::npos) return ServerConfig{};
        std::string name = parts[i].substr(0, eq);
        long long v = 0;
        // Values run from 1 to 86400000; connect_ms sets both connect timeouts, retry_ms is raised
        // to kRetryFloorMs, and an unknown name rejects everything.
        if (!ParseWhole(parts[i].substr(eq + 1), 1, 86400000, v)) return ServerConfig{};
        if (name == "connect_ms") {
            cfg.dirConnectMs = cfg.camConnectMs = static_cast<int>(v);
        } else if (name == "handshake_ms") {
            cfg.handshakeMs = static_cast<int>(v);
        } else if (name == "keepalive_ms") {
            cfg.keepaliveMs = static_cast<int>(v);
        } else if (name == "retry_ms") {
            cfg.retryMs = std::max(static_cast<int>(v), kRetryFloorMs);
        } else {
            return ServerConfig{};
        }
    }
    cfg.valid = true;
    return cfg;
}

std::string EncodeServerText(const std::string& plain) {
    // Always 84 letters: the text is padded with zero bytes to 42, so at most 41 bytes fit and a
    // terminating zero is always left.
    if (plain.size() > 41) return {};
    std::string out;
    for (size_t i = 0; i < 42; ++i) {
        uint8_t b = i < plain.size() ? static_cast<uint8_t>(plain[i]) : 0;
        out.push_back(static_cast<char>('A' + (b >> 4)));
        out.push_back(static_cast<char>('A' + (b & 0x0F)));
    }
    return out;
}

PskKey DerivePsk(const std::string& password, const std::string& normId) {
    PskKey key{};
    // The password is the secret and the normalised ID the salt, with kPskIterations rounds
    // filling the whole key.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(normId.data()), static_cast<int>(normId.size()),
                      kPskIterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
    return key;
}

std::string PskIdentity(const std::string& normId, const std::string& user) { return normId + ":" + user; }

void PutI32(std::vector<uint8_t>& v, size_t off, int32_t x) {
    // Little-endian, growing v when off + 4 passes its end; GetI32 reads the same order back, so
    // -2 is FE FF FF FF.
    if (off + 4 > v.size()) v.resize(off + 4);
    uint32_t u = static_cast<uint32_t>(x);
    v[off] = u & 0xFF; v[off + 1] = (u >> 8) & 0xFF; v[off + 2] = (u >> 16) & 0xFF; v[off + 3] = (u >> 24) & 0xFF;
}

int32_t GetI32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

}  // namespace kv::p2p
