/*
 * Case mapping and case-blind comparison change only ASCII letters, so every other byte, UTF-8
 * included, passes through unchanged; Trim, Split and PercentEncode each build a fresh result and
 * share no state.
 */
#include "platform/strings.h"

namespace kv {

std::string LowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string UpperCase(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Trim(const std::string& s, const char* chars) {
    const size_t b = s.find_first_not_of(chars);
    // Empty input, or input made only of `chars`, has no kept byte, so the result is empty: Trim("
    // ") gives "".
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(chars);
    // Both ends are inclusive, so Trim(" ab ") finds b = 1 and e = 2 and takes 2 bytes, "ab".
    return s.substr(b, e - b + 1);
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        // The last piece has no separator after it, so it takes the rest; a trailing separator
        // leaves a final empty piece: "a," gives {"a", ""}.
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

std::string PercentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so the shifts below index 0..15 even for bytes above 127.
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: '/' (0x2F) becomes "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kv
