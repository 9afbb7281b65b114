// The edition file ("oemopt.dat"): an enciphered INI file an installer puts beside the program.
// Mode 0 reads arbitrary bytes as the file; mode 1 writes the input's options with the edition
// writer and checks that each reads back as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/edition.h"
#include "fuzz_folder.h"

namespace {
const char* const kNames[] = {"vertype", "dnsvertype", "title", "Lan", "OEMID", "P2PServer", "webservice", "proxy",
                              "TavikAppId", "TavikSignKey", "AVIPUBLISH", "psd", "smtp_port", "usesms",
                              "checkdevfactory"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 18) return 0;
    const std::string& dir = kvfuzz::Folder("edition");
    const std::string file = dir + "oemopt.dat";
    if (data[0] % 2 == 0) {
        if (!kvfuzz::WriteInput(file, data + 1, size - 1)) return 0;
        for (const char* n : kNames) {
            (void)ReadOemStr(dir, n, "default");
            (void)ReadOemInt(dir, n, 5);
        }
        return 0;
    }
    // Options: texts split at NUL bytes, name and value in turn.
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    parts.push_back(cur);
    std::vector<std::pair<std::string, std::string>> options;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        const std::string& name = parts[i];
        // Names the INI form can hold as a key: no line breaks, no "=", no edge blanks.
        if (name.empty() || name.find_first_of("\r\n=[];") != std::string::npos) return 0;
        if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t') return 0;
        for (auto& o : options)
            if (OemKeyName(o.first) == OemKeyName(name)) return 0;
        options.emplace_back(name, parts[i + 1]);
    }
    if (!kv::WriteEditionFile(file, options)) return 0;
    for (auto& o : options) {
        if (o.second.empty()) continue;
        if (ReadOemStr(dir, o.first, "") != o.second) __builtin_trap();
    }
    return 0;
}
