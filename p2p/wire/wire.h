// Wire format shared by the P2P library and the camera simulator: the 8-byte frame header, the
// frame types and their size limits, the directory lookup, the server text, camera IDs, and the
// pre-shared key that a camera password turns into. Qt-free; no sockets here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kv::p2p {

constexpr uint8_t kMagic0 = 0x51;   // 'Q'
constexpr uint8_t kMagic1 = 0x50;   // 'P'
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kTlsHandshakeByte = 0x16;

enum FrameType : uint8_t {
    kLookup = 0x01,
    kLookupReply = 0x02,
    kHello = 0x10,
    kWelcome = 0x11,
    kMsg = 0x20,
    kAv = 0x21,
    kCtrl = 0x22,
    kTalk = 0x23,
    kPing = 0x30,
    kPong = 0x31,
    kBye = 0x3F,
};

enum CtrlOp : uint8_t {
    kCtrlVideoOn = 1, kCtrlVideoOff = 2, kCtrlAudioOn = 3, kCtrlAudioOff = 4, kCtrlTalkOn = 5, kCtrlTalkOff = 6,
};

enum AvChannel : uint8_t { kChanAudio = 0, kChanVideo = 1, kChanPlayback = 2 };

enum ByeReason : uint8_t { kByeClose = 0, kByeReplaced = 1, kByeOffline = 2, kByeCredentials = 3 };

enum WelcomeResult : uint8_t { kWelcomeOk = 0, kWelcomeOffline = 2, kWelcomeBusy = 3 };

enum LookupStatus : uint8_t { kLookupOnline = 0, kLookupUnknown = 1, kLookupOffline = 2 };

constexpr size_t kAvPrefix = 4;                 // channel + 3 zero bytes
constexpr size_t kFrameHeadSize = 32;           // the camera frame header inside an AV body
constexpr size_t kMaxAvPayload = 2u * 1024 * 1024;
constexpr size_t kMaxMsgPayload = 65535;
constexpr size_t kMaxTalk = 4096;
constexpr size_t kMaxIdLen = 63;

// Largest body a frame type may carry; 0 for a type that does not exist.
size_t MaxBody(uint8_t type);
// Checks a complete body against its type's exact layout (lengths, counts, texts, fixed fields).
bool ValidBody(uint8_t type, const uint8_t* body, size_t len);

void AppendFrame(std::vector<uint8_t>& out, uint8_t type, const void* body, size_t len);
std::vector<uint8_t> MakeFrame(uint8_t type, const void* body, size_t len);
std::vector<uint8_t> MakeFrame(uint8_t type, const std::vector<uint8_t>& body);

struct Frame {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

// The largest size noted over the last one to two windows of `window` notes. Buffers kept for
// reuse are measured against it, so a peer's one huge frame is not held for the rest of a session.
class RecentMax {
public:
    explicit RecentMax(uint32_t window = 1024) : window_(window) {}
    void Note(size_t n) {
        if (n > current_) current_ = n;
        if (++count_ >= window_) {
            previous_ = current_;
            current_ = 0;
            count_ = 0;
        }
    }
    size_t Max() const { return current_ > previous_ ? current_ : previous_; }

private:
    uint32_t window_;
    uint32_t count_ = 0;
    size_t current_ = 0, previous_ = 0;
};

// What a kept buffer may hold beyond twice the recent largest size before it is given back.
constexpr size_t kKeepFloor = 64 * 1024;
// Copies [data, data + len) into buf, reusing its storage: a steady stream copies without
// allocating. A buffer that must grow gets half again the larger of len and `recent` (the
// largest recent size), so sizes that wander settle at once; one holding more than twice
// `recent` plus kKeepFloor (a huge frame long gone) is freed first and made again.
void ReuseAssign(std::vector<uint8_t>& buf, const uint8_t* data, size_t len, size_t recent);

// Splits a byte stream into frames. A frame whose header or body does not fit its type, or whose
// type this side does not accept, is a protocol error: the reader fails for good.
class FrameReader {
public:
    // accepted: the frame types this side may receive.
    explicit FrameReader(std::vector<uint8_t> accepted);
    // False once the stream is known to be malformed.
    bool Feed(const uint8_t* data, size_t len);
    // Room for len more bytes, for a read straight into the reader; Commit then takes the
    // bytes read there as Feed takes its own.
    uint8_t* Space(size_t len);
    bool Commit(size_t len);
    // Pops the next complete frame; false when none is complete (or the reader failed). The
    // buffer `out` held is kept for a later frame, so a steady stream allocates nothing; kept
    // buffers are trimmed against the largest body of the recent frames (ReuseAssign).
    bool Next(Frame& out);
    // The largest body among the last 1024 to 2048 frames.
    size_t RecentLargest() const { return recent_.Max(); }
    bool Failed() const { return failed_; }
    size_t Buffered() const { return end_ - pos_; }
    // No byte of a next frame has come yet.
    bool BetweenFrames() const { return !haveHeader_ && end_ == pos_; }
    // Bytes still needed for the frame in progress (at least 1), so a caller reads no further.
    size_t Wanted() const;

private:
    bool ParseHeader();
    std::vector<uint8_t> accepted_;
    std::vector<uint8_t> buf_;   // bytes [pos_, end_) unread; the rest is room
    size_t pos_ = 0;
    size_t end_ = 0;
    bool haveHeader_ = false;
    uint8_t type_ = 0;
    uint32_t bodyLen_ = 0;
    // Complete frames in a ring: head_ first, count_ of them; slots keep their buffers.
    std::vector<Frame> ring_;
    size_t head_ = 0, count_ = 0;
    RecentMax recent_;
    bool failed_ = false;
};

// Directory lookup.
std::vector<uint8_t> EncodeLookup(const std::string& normId);
bool ParseLookup(const uint8_t* body, size_t len, std::string& normId);

struct LookupReply {
    uint8_t status = kLookupUnknown;
    uint8_t mode = 0;                 // 0 direct, 1 relay
    uint16_t port = 0;
    std::string host;
};
std::vector<uint8_t> EncodeLookupReply(const LookupReply& reply);
bool ParseLookupReply(const uint8_t* body, size_t len, LookupReply& out);
// A whole reply frame (header and body) as it arrives from the directory.
bool ParseLookupReplyFrame(const uint8_t* data, size_t len, LookupReply& out);

// The AV body: channel, 3 zero bytes, frame header, payload; the header's length matches.
std::vector<uint8_t> MakeAvBody(uint8_t channel, const uint8_t* packet, size_t len);

// Camera IDs: "-" dropped, ASCII upper case, 1..63 characters of [0-9A-Z]; false otherwise.
bool NormaliseId(const std::string& in, std::string& out);

// The server text handed to the library.
struct ServerEntry {
    std::string host;                 // IPv4 text, a name, or an IPv6 text without brackets
    uint16_t port = 0;
};
struct ServerConfig {
    bool valid = false;
    std::vector<ServerEntry> entries;
    int dirConnectMs = 3000;          // each directory connect, and its reply
    int camConnectMs = 5000;
    int handshakeMs = 10000;          // TLS plus HELLO/WELCOME
    int keepaliveMs = 5000;           // PING interval; 3 x without a frame = dead
    // A connect that failed before its login is tried again this long after the failed attempt
    // began: at once when the attempt itself took that long (a busy machine stretched it).
    int retryMs = 10000;
};
// The shortest retry period a server text may set; a shorter one is raised to it. A directory or
// camera that refuses at once is then asked once a second at most for each camera.
constexpr int kRetryFloorMs = 1000;
ServerConfig ParseServerText(const char* text);
// "host:port" -> the 84-letter encoded form (empty when the text is longer than 41 bytes).
std::string EncodeServerText(const std::string& plain);
// The built-in default: "127.0.0.1:32100" encoded.
extern const char* const kDefaultServerText;

// Pre-shared key of a camera login: PBKDF2-HMAC-SHA256(password, salt = normalised ID).
using PskKey = std::array<uint8_t, 32>;
constexpr int kPskIterations = 100000;
PskKey DerivePsk(const std::string& password, const std::string& normId);
std::string PskIdentity(const std::string& normId, const std::string& user);

// Little-endian helpers for message payloads.
void PutI32(std::vector<uint8_t>& v, size_t off, int32_t x);
int32_t GetI32(const uint8_t* p);

}  // namespace kv::p2p
