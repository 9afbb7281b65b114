#pragma once
// Edition options: what differs between editions of the one program (edition code, title,
// language, server addresses, feature switches) lives in an enciphered, read-only INI file beside
// the program: "oemopt_<language code>.dat" when present, else "oemopt.dat". Section name, keys
// (option names lower-cased) and values are the hexadecimal form of the enciphered text.

#include <string>
#include <utility>
#include <vector>

// Built-in "P2PServer" default: the 84-letter form of "127.0.0.1:32100" that the P2P library reads.
inline constexpr const char* kDefaultP2PServer =
    "DBDCDHCODACODACODBDKDDDCDBDADA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Option lookups in the program folder (GAppPath), with the language code current at the call.
std::string GetOemStr(const std::string& name, const std::string& defaultValue = "");
int GetOemInt(const std::string& name, int defaultValue = 0);

// The same for an edition file in folder (ends in "/" or not).
// Text: empty value -> default; any failure (e.g. a damaged value) -> "".
std::string ReadOemStr(const std::string& folder, const std::string& name, const std::string& defaultValue);
// Integer: absent or empty -> default; a value that is no decimal integer -> 0; failure -> 0.
int ReadOemInt(const std::string& folder, const std::string& name, int defaultValue);

// Full path of the edition file the next lookup in folder reads.
std::string OemFileName(const std::string& folder);
// The enciphered section name (hexadecimal).
std::string OemSectionName();
// The enciphered key of an option name (hexadecimal of the lower-cased name); "" for "".
std::string OemKeyName(const std::string& name);

namespace kv {
// Writes a complete edition file (what tools/mkedition does): one section, one line per option,
// in the given order. False (and a reason in error) when it cannot be written.
bool WriteEditionFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& options,
                      std::string* error = nullptr);
}  // namespace kv
