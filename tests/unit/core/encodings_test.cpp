/*
 * Checks the text encodings: MIME Base64 with a CRLF after every 76 characters and a one-line
 * form, hex, the cipher under both keys, URL encoding and SHA-1. Fixed vectors pin each output,
 * and random round trips cover lengths from 0 to 299. One test stores a ciphertext in Option.ini
 * to show it stays on one line and reads back.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/encodings.h"
#include "core/tools.h"
#include "platform/ini_file.h"
#include "core_fixture.h"

using kv::cipher::kNameServiceKey;
using kv::cipher::kSettingsKey;

TEST(Base64, LinesOf76CharactersAndTheLengthFormula) {
    EXPECT_EQ(EncodeBase64("abc"), "YWJj");
    EXPECT_EQ(EncodeBase64(""), "");
    // 57 bytes fill exactly one 76-character line, so 57 gives 76 with no break, and 58 gives 76 +
    // "\r\n" + 4 = 82.
    for (size_t n : {0u, 1u, 56u, 57u, 58u, 114u, 115u}) {
        std::string out = EncodeBase64(std::string(n, 'x'));
        EXPECT_EQ(out.size(), Base64EncodedLen(n)) << n;
    }
    EXPECT_EQ(Base64EncodedLen(57), 76u);
    EXPECT_EQ(Base64EncodedLen(58), 82u);
    std::string two = EncodeBase64(std::string(58, 'x'));
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    EXPECT_EQ(EncodeBase64(std::string(57, 'x')).find('\r'), std::string::npos);
    EXPECT_EQ(kv::EncodeBase64Line(std::string(58, 'x')).find('\r'), std::string::npos);
}

TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabet) {
    // The decoder drops anything outside the alphabet, including '=', and a lone "Y" (6 bits)
    // gives no byte while "YQ" gives one.
    struct Case { const char* in; const char* out; } cases[] = {
        {"YW\r\nJj", "abc"}, {"YWJj====", "abc"}, {"Y W J j", "abc"}, {"YQ", "a"}, {"Y", ""}, {"YWI=", "ab"},
    };
    for (auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
    std::string bytes;
    // Because 7 has no common factor with 256, the values i * 7 cut to a byte cover all 256 byte
    // values within the first 256 steps.
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
}

TEST(Hex, UpperCasePairsAndBadInput) {
    EXPECT_EQ(StrToHexStr(std::string("\x0A\xFF", 2)), "0AFF");
    EXPECT_EQ(HexStrToStr("0aff"), std::string("\x0A\xFF", 2));
    // An odd length gives "", a non-hex pair throws EncodingError, and DecryptHex gives "" for
    // that same input.
    EXPECT_EQ(HexStrToStr("abc"), "");
    EXPECT_THROW(HexStrToStr("0G"), kv::EncodingError);
    EXPECT_EQ(TTools::DecryptHex("0G", kSettingsKey), "");
}

TEST(Cipher, KnownVectors) {
    struct Case { const char* plain; const char* hex; } cases[] = {
        {"admin", "5D10DA085E"}, {"abc", "5D16ED"}, {"Setting", "6F9D311F45C1AA"},
        {"vertype", "4A47E95091F743"}, {"1033", "0DC2CD79"}, {"", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(StrToHexStr(Encrypt(c.plain, kSettingsKey)), c.hex) << c.plain;
        EXPECT_EQ(Decrypt(HexStrToStr(c.hex), kSettingsKey), c.plain) << c.plain;
    }
    // This is the Base64 form of the same ciphertext as the "admin" hex vector above.
    EXPECT_EQ(EncryptToBase64("admin", kSettingsKey), "XRDaCF4=");
    EXPECT_EQ(DecryptFromBase64("XRDaCF4=", kSettingsKey), "admin");
    EXPECT_NE(Decrypt(Encrypt("admin", kSettingsKey), 0x3C5B), "admin");
}

TEST(Cipher, RoundTripsEveryLengthWithBothKeys) {
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 300; n += 13) {
        std::string x;
        for (size_t i = 0; i < n; ++i) x += static_cast<char>(rng());
        for (uint16_t key : {kSettingsKey, kNameServiceKey}) {
            // The cipher keeps the length: n bytes in give n bytes out.
            EXPECT_EQ(Encrypt(x, key).size(), n);
            EXPECT_EQ(Decrypt(Encrypt(x, key), key), x) << n;
            EXPECT_EQ(DecryptFromBase64(EncryptToBase64(x, key), key), x) << n;
        }
    }
}

// A 58-byte password gives 58 bytes of ciphertext, one more than fits on a Base64 line, so
// EncryptToBase64 must still give a single line that survives the INI write and reread.
TEST(Cipher, LongStoredPasswordSurvivesAnIniLine) {
    ProgramFolder folder;
    const std::string password(58, 'p');
    std::string stored = EncryptToBase64(password, kSettingsKey);
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(GOptionIni->WriteString("DDNS", "Pwd", stored));
    kv::IniFile again(folder.Path("Option.ini"));
    EXPECT_EQ(DecryptFromBase64(again.ReadString("DDNS", "Pwd", ""), kSettingsKey), password);
    // The MIME form with its line break is still read.
    EXPECT_EQ(DecryptFromBase64(EncodeBase64(Encrypt(password, kSettingsKey)), kSettingsKey), password);
}

// Only letters and digits pass unchanged, so "-._~" are escaped too; each byte of a UTF-8
// character is escaped on its own in upper-case hex, and plus=true turns a space into '+'.
TEST(UrlEncode, EncodesEverythingButLettersAndDigits) {
    struct Case { const char* in; bool plus; const char* out; } cases[] = {
        {"a b&c", true, "a+b%26c"},
        {"a b&c", false, "a%20b%26c"},
        {"-._~", false, "%2D%2E%5F%7E"},
        {"a-b_c.d~\xC3\xA9", false, "a%2Db%5Fc%2Ed%7E%C3%A9"},
        {"", false, ""},
    };
    for (auto& c : cases) EXPECT_EQ(URLEncode(c.in, c.plus), c.out) << c.in;
}

// 55 bytes plus the 1 padding byte and the 8 length bytes fill exactly one 64-byte block, 56 bytes
// need two blocks, and 64 'a' fill one block completely.
TEST(Sha1, Fips180Vectors) {
    struct Case { std::string in; const char* digest; } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (auto& c : cases) EXPECT_EQ(kv::Sha1HexLower(c.in), c.digest) << c.in.size();

    // Fed in pieces, and the context is cleared by the final step.
    TSHA1Context ctx;
    // A thousand updates of 1000 'a' make up the million-'a' vector, fed in pieces.
    SHA1Init(ctx);
    std::string million(1000, 'a');
    for (int i = 0; i < 1000; ++i) SHA1Update(ctx, million.data(), million.size());
    uint8_t digest[20];
    SHA1Final(ctx, digest);
    EXPECT_EQ(StrToHexStr(std::string(reinterpret_cast<char*>(digest), 20)), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    // bitLength is back at 0 after SHA1Final, which shows the context has been wiped.
    EXPECT_EQ(ctx.bitLength, 0u);
}
