/*
 * Implements the byte transformations declared in the header: Base64 with optional CR LF breaks
 * and a tolerant decoder, hexadecimal in both directions, the keyed stream cipher,
 * percent-encoding and SHA-1. EncryptToBase64 runs Encrypt and then single-line Base64, and
 * DecryptFromBase64 runs DecodeBase64 and then Decrypt, so stored values pass the two layers in
 * opposite order. SHA-1 keeps its running state in a caller-owned TSHA1Context. That context must
 * go through SHA1Init, any number of SHA1Update calls and then SHA1Final; kv::Sha1 runs that
 * sequence once over one buffer.
 */
#include "core/encodings.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 57 input bytes make 19 groups of three, which is 76 output characters; the encoder and
// Base64EncodedLen both break after each such run.
constexpr size_t kLineBytes = 57;  // 76 characters a line

// Returns the 6-bit value of an alphabet character, or -1 for anything else so that DecodeBase64
// can skip it.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Encodes n bytes (1 to 3) into four characters. The bytes are packed big-endian into the top 24
// bits and missing bytes count as zero; the characters that only missing bytes would fill become
// '='. E.g. n = 1 with byte 0x4D gives v = 0x4D0000, which is "TQ==".
void EncodeGroup(const unsigned char* p, size_t n, std::string& out) {
    uint32_t v = uint32_t(p[0]) << 16;
    if (n > 1) v |= uint32_t(p[1]) << 8;
    if (n > 2) v |= p[2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
}

std::string EncodeBase64Impl(std::string_view bytes, bool lineBreaks) {
    std::string out;
    out.reserve(Base64EncodedLen(bytes.size()));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    // The break goes before each group that starts at a multiple of 57 bytes, never before the
    // first, so no trailing CR LF is written; e.g. 114 bytes give two lines with one break between
    // them.
    for (size_t i = 0; i < n; i += 3) {
        if (lineBreaks && i > 0 && i % kLineBytes == 0) out += "\r\n";
        EncodeGroup(p + i, std::min<size_t>(3, n - i), out);
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The state always advances with the enciphered byte.
std::string Cipher(std::string_view in, uint16_t key, bool encrypt) {
    std::string out(in.size(), '\0');
    uint32_t s = key;
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(in[i]);
        // Each output byte is the input XOR the high byte of the 16-bit state. The state then
        // moves on from the ciphertext byte, which is the output when enciphering and the input
        // when deciphering, so both directions walk the same state sequence and Decrypt undoes
        // Encrypt.
        uint8_t o = static_cast<uint8_t>(b ^ (s >> 8));
        uint8_t c = encrypt ? o : b;
        s = ((c + s) * kv::cipher::kMultiplier + kv::cipher::kAddend) & 0xFFFFu;
        out[i] = static_cast<char>(o);
    }
    return out;
}

// Called only with n of 1, 5 and 30, so the shift by 32 - n stays within 1 to 31.
inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Compresses one 64-byte block into the five-word state. The block is read as sixteen big-endian
// words and expanded to eighty, then run through four rounds of twenty steps, each round with its
// own function and constant, and the result is added back to the state.
void Sha1Block(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[i * 4]) << 24 | uint32_t(block[i * 4 + 1]) << 16 | uint32_t(block[i * 4 + 2]) << 8 |
               block[i * 4 + 3];
    for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = Rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

// Four characters for each started group of three, plus two for each CR LF; (n - 1) / 57 counts
// the breaks. E.g. n = 57 gives 76, and n = 58 gives 80 + 2 = 82. Only the MIME form has exactly
// this length; for the unbroken form the reserve is simply larger than needed.
size_t Base64EncodedLen(size_t n) {
    if (n == 0) return 0;
    return (n + 2) / 3 * 4 + (n - 1) / kLineBytes * 2;
}

std::string EncodeBase64(std::string_view bytes) { return EncodeBase64Impl(bytes, true); }

// Collects 6-bit values four at a time into three bytes. A tail of three values yields two bytes
// (18 bits, with the low 2 dropped) and a tail of two yields one byte (12 bits, with the low 4
// dropped). A single leftover value carries less than a byte and is dropped.
std::string DecodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int count = 0;
    for (unsigned char c : text) {
        int v = Base64Value(c);
        if (v < 0) continue;
        acc = (acc << 6) | uint32_t(v);
        if (++count == 4) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
            count = 0;
        }
    }
    if (count == 3) {
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
    } else if (count == 2) {
        out += static_cast<char>((acc >> 4) & 0xFF);
    }
    return out;
}

std::string StrToHexStr(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// An odd length returns an empty string before any digit is checked, while a bad pair throws even
// after earlier pairs were converted.
std::string HexStrToStr(std::string_view text) {
    if (text.size() % 2 != 0) return {};
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]);
        int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) throw kv::EncodingError("not a hexadecimal pair");
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string Encrypt(std::string_view bytes, uint16_t key) { return Cipher(bytes, key, true); }
std::string Decrypt(std::string_view bytes, uint16_t key) { return Cipher(bytes, key, false); }

std::string EncryptToBase64(std::string_view text, uint16_t key) {
    return EncodeBase64Impl(Encrypt(text, key), false);
}

std::string DecryptFromBase64(std::string_view text, uint16_t key) { return Decrypt(DecodeBase64(text), key); }

// Only ASCII letters and digits pass unchanged. Every other byte, including '-', '.', '_', '~' and
// each byte of a UTF-8 sequence, becomes %XX with upper-case digits.
std::string URLEncode(std::string_view text, bool spaceAsPlus) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += spaceAsPlus ? "+" : "%20";
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

void SHA1Init(TSHA1Context& ctx) {
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xEFCDAB89;
    ctx.state[2] = 0x98BADCFE;
    ctx.state[3] = 0x10325476;
    ctx.state[4] = 0xC3D2E1F0;
    ctx.bitLength = 0;
    ctx.bufferLen = 0;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

// Adds to the bit count first, then fills the buffer and compresses it each time it reaches 64
// bytes, so bufferLen stays below 64 between calls.
void SHA1Update(TSHA1Context& ctx, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    ctx.bitLength += uint64_t(length) * 8;
    while (length > 0) {
        size_t take = std::min<size_t>(64 - ctx.bufferLen, length);
        std::memcpy(ctx.buffer + ctx.bufferLen, p, take);
        ctx.bufferLen += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        if (ctx.bufferLen == 64) {
            Sha1Block(ctx.state, ctx.buffer);
            ctx.bufferLen = 0;
        }
    }
}

// Pads with 0x80 and zeros. When no room for the 8-byte length is left after the 0x80 (bufferLen
// over 56), that block is compressed and a fresh zero block carries the length. E.g. after 3
// bytes, 0x80 lands at offset 3 and the count 24 goes big-endian into bytes 56 to 63 of the same
// block.
void SHA1Final(TSHA1Context& ctx, uint8_t digest[20]) {
    uint64_t bits = ctx.bitLength;
    ctx.buffer[ctx.bufferLen++] = 0x80;
    if (ctx.bufferLen > 56) {
        std::memset(ctx.buffer + ctx.bufferLen, 0, 64 - ctx.bufferLen);
        Sha1Block(ctx.state, ctx.buffer);
        ctx.bufferLen = 0;
    }
    std::memset(ctx.buffer + ctx.bufferLen, 0, 56 - ctx.bufferLen);
    for (int i = 0; i < 8; ++i) ctx.buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Sha1Block(ctx.state, ctx.buffer);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(ctx.state[i] >> (24 - 8 * j));
    // The context is zeroed, so it must go through SHA1Init again before any further use.
    std::memset(&ctx, 0, sizeof ctx);
}

namespace kv {

std::string EncodeBase64Line(std::string_view bytes) { return EncodeBase64Impl(bytes, false); }

std::array<uint8_t, 20> Sha1(std::string_view bytes) {
    TSHA1Context ctx;
    SHA1Init(ctx);
    SHA1Update(ctx, bytes.data(), bytes.size());
    std::array<uint8_t, 20> digest{};
    SHA1Final(ctx, digest.data());
    return digest;
}

// Lower-case digits, unlike StrToHexStr, which writes upper case.
std::string Sha1HexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : Sha1(bytes)) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace kv
