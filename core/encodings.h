#pragma once
// Byte-string transformations shared by the program, tools/mkedition, tools/cloudsim and the tests:
// Base64, hexadecimal, the program's 16-bit-key stream cipher for stored passwords and edition
// files, URL percent-encoding and SHA-1. Every function works on the bytes of a std::string
// (UTF-8 text is enciphered byte by byte).

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The cipher's constants. They must be the same wherever a stored value is written or read, so
// this is the one place that defines them. They hide values from a casual look only: files that
// hold enciphered secrets are written with mode 0600 and nothing logs a deciphered value.
namespace kv::cipher {
inline constexpr uint16_t kMultiplier = 52845;
inline constexpr uint16_t kAddend = 22719;
// Edition option file and every password stored in settings files and databases.
inline constexpr uint16_t kSettingsKey = 0x3C5A;
// Replies of the dynamic DNS and ID service.
inline constexpr uint16_t kNameServiceKey = 0x1F2E;
}  // namespace kv::cipher

namespace kv {
// Raised by HexStrToStr on a pair that is not hexadecimal.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace kv

// Base64 with "=" padding and a CR LF between complete 76-character lines (MIME form); the
// output length always equals Base64EncodedLen(input size).
std::string EncodeBase64(std::string_view bytes);
// Skips every character outside the alphabet (line breaks, "=", blanks); never fails.
std::string DecodeBase64(std::string_view text);
size_t Base64EncodedLen(size_t n);

// Two upper-case hexadecimal digits per byte.
std::string StrToHexStr(std::string_view bytes);
// Odd length -> "". A pair that is not hexadecimal throws kv::EncodingError.
std::string HexStrToStr(std::string_view text);

// The stream cipher; output has the input's length and Decrypt(Encrypt(x, k), k) == x.
std::string Encrypt(std::string_view bytes, uint16_t key);
std::string Decrypt(std::string_view bytes, uint16_t key);

// Stored-password form of settings files and databases: Base64 of the enciphered text, written
// without line breaks so that long values survive one INI line. Decoding accepts both forms.
std::string EncryptToBase64(std::string_view text, uint16_t key);
std::string DecryptFromBase64(std::string_view text, uint16_t key);

// Letters and digits pass; a blank becomes "+" (spaceAsPlus) or "%20"; every other byte "%XX".
std::string URLEncode(std::string_view text, bool spaceAsPlus);

// SHA-1 (FIPS 180-1).
struct TSHA1Context {
    uint32_t state[5];
    uint64_t bitLength;
    uint8_t buffer[64];
    uint32_t bufferLen;
};
void SHA1Init(TSHA1Context& ctx);
void SHA1Update(TSHA1Context& ctx, const void* data, size_t length);
// Writes the 20-byte digest and clears the context.
void SHA1Final(TSHA1Context& ctx, uint8_t digest[20]);

namespace kv {
// Base64 without any line break (HTTP headers, stored forms).
std::string EncodeBase64Line(std::string_view bytes);
std::array<uint8_t, 20> Sha1(std::string_view bytes);
// 40 lower-case hexadecimal digits (the cloud login signature's form).
std::string Sha1HexLower(std::string_view bytes);
}  // namespace kv
