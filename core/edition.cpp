/*
 * Reads and writes the edition option file. It is an INI whose section name, key names and values
 * are enciphered with the settings key and stored as hex. Reading looks up the enciphered
 * lower-cased key and deciphers its value. A language-specific file is preferred when one exists.
 * Writing builds the whole text and replaces the file atomically. The Get functions read from
 * GAppPath.
 */
#include "core/edition.h"

#include <sys/stat.h>

#include <cctype>
#include <exception>

#include "core/encodings.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// A language code is used inside a file name: only letters, digits, "-" and "_" qualify.
bool UsableLangCode(const std::string& code) {
    // The length is capped at 16 characters. Casting to unsigned char keeps std::isalnum defined
    // for bytes above 127.
    if (code.empty() || code.size() > 16) return false;
    for (unsigned char c : code)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// Decimal with an optional sign and nothing else; false otherwise.
bool ParseDecimal(const std::string& text, int& value) {
    if (text.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Stopping past 2147483648 keeps a long digit string from overflowing v. That bound still
        // lets "-2147483648" parse, while "+2147483648" is rejected by the range check below.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return false;
    value = static_cast<int>(v);
    return true;
}

// The stored value of an option: empty when file, section or key is missing.
std::string StoredValue(const std::string& folder, const std::string& key) {
    kv::IniFile ini(OemFileName(folder));
    return ini.ReadString(OemSectionName(), key, "");
}

}  // namespace

std::string OemSectionName() { return StrToHexStr(Encrypt("Setting", kv::cipher::kSettingsKey)); }

std::string OemKeyName(const std::string& name) {
    // The name is lowered before enciphering, so "Title" and "TITLE" read the same key.
    return StrToHexStr(Encrypt(kv::LowerCase(name), kv::cipher::kSettingsKey));
}

std::string OemFileName(const std::string& folder) {
    std::string dir = kv::IncludeTrailingSlash(folder);
    // With GLangCode "en", "oemopt_en.dat" is used when it exists; otherwise it falls back to
    // "oemopt.dat".
    std::string lang = GLangCode.get();
    if (UsableLangCode(lang)) {
        std::string special = kv::FindFileNoCase(dir, "oemopt_" + lang + ".dat");
        if (kv::FileExists(special)) return special;
    }
    return kv::FindFileNoCase(dir, "oemopt.dat");
}

std::string ReadOemStr(const std::string& folder, const std::string& name, const std::string& defaultValue) {
    try {
        std::string key = OemKeyName(name);
        // An empty key gives empty text, while a missing stored value gives defaultValue.
        if (key.empty()) return {};
        std::string value = StoredValue(folder, key);
        if (value.empty()) return defaultValue;
        return Decrypt(HexStrToStr(value), kv::cipher::kSettingsKey);
    } catch (const std::exception&) {
        return {};
    }
}

int ReadOemInt(const std::string& folder, const std::string& name, int defaultValue) {
    try {
        std::string key = OemKeyName(name);
        if (key.empty()) return 0;
        std::string value = StoredValue(folder, key);
        if (value.empty()) return defaultValue;
        int result = 0;
        // A value that does not decipher to plain decimal, such as "12a", gives 0 rather than
        // defaultValue.
        if (!ParseDecimal(Decrypt(HexStrToStr(value), kv::cipher::kSettingsKey), result)) return 0;
        return result;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string GetOemStr(const std::string& name, const std::string& defaultValue) {
    return ReadOemStr(GAppPath.get(), name, defaultValue);
}

int GetOemInt(const std::string& name, int defaultValue) { return ReadOemInt(GAppPath.get(), name, defaultValue); }

namespace kv {

bool WriteEditionFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& options,
                      std::string* error) {
    // Lines end in CRLF.
    std::string text = "[" + OemSectionName() + "]\r\n";
    bool secret = false;
    for (const auto& [name, value] : options) {
        std::string key = OemKeyName(name);
        if (key.empty()) {
            if (error) *error = "empty option name";
            return false;
        }
        std::string lower = kv::LowerCase(name);
        // A name containing "pwd" or "password" in any case, such as "SvrPwd", makes the file mode
        // 0600.
        if (lower.find("pwd") != std::string::npos || lower.find("password") != std::string::npos) secret = true;
        text += key + "=" + StrToHexStr(Encrypt(value, kv::cipher::kSettingsKey)) + "\r\n";
    }
    if (!WriteFileAtomic(path, text, secret ? 0600 : 0644)) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    // A file that existed keeps its mode through the rewrite: a secret makes it private now.
    if (secret) ::chmod(path.c_str(), 0600);
    return true;
}

}  // namespace kv
