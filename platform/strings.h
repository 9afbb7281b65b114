#pragma once
// Text helpers for byte strings (UTF-8 passes through unchanged).

#include <string>
#include <vector>

namespace kv {

// ASCII case mapping; other bytes are kept, so UTF-8 text keeps its non-ASCII letters.
std::string LowerCase(std::string s);
std::string UpperCase(std::string s);
// Equal but for ASCII case.
bool SameTextNoCase(const std::string& a, const std::string& b);

// Removes the characters of `chars` from both ends.
std::string Trim(const std::string& s, const char* chars = " \t\r\n");

// The pieces between every `sep`, empty ones kept: "a,,b" -> {"a", "", "b"}, "" -> {""}.
std::vector<std::string> Split(const std::string& s, char sep);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~, so that no value put into a URL can
// change its structure (a blank, "&", "/" or a line break included).
std::string PercentEncode(const std::string& s);

}  // namespace kv
