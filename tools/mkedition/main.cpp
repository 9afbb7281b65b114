// Writes an enciphered edition option file from a plain INI and/or name=value pairs.
//
//   mkedition [--in PLAIN.ini] [--set name=value]... OUT.dat
//
// The plain INI holds the options in its first section (any name), one "name = value" per line;
// --set adds an option or replaces one of the same name (names compare without case).

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/edition.h"
#include "platform/ini_file.h"
#include "platform/strings.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: mkedition [--in PLAIN.ini] [--set name=value]... OUT.dat\n");
    return 2;
}

void Put(std::vector<std::pair<std::string, std::string>>& options, const std::string& name, const std::string& value) {
    for (auto& o : options)
        if (kv::LowerCase(o.first) == kv::LowerCase(name)) {
            o.second = value;
            return;
        }
    options.emplace_back(name, value);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> options;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--in" && i + 1 < argc) {
            std::string in = argv[++i];
            kv::IniFile ini(in);
            std::vector<std::string> sections = ini.ReadSections();
            if (sections.empty()) {
                std::fprintf(stderr, "mkedition: %s has no section\n", in.c_str());
                return 1;
            }
            for (const auto& key : ini.ReadSection(sections.front()))
                Put(options, key, ini.ReadString(sections.front(), key, ""));
        } else if (a == "--set" && i + 1 < argc) {
            std::string pair = argv[++i];
            size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) return Usage();
            Put(options, pair.substr(0, eq), pair.substr(eq + 1));
        } else if (!a.empty() && a[0] != '-' && out.empty()) {
            out = a;
        } else {
            return Usage();
        }
    }
    if (out.empty()) return Usage();
    std::string error;
    if (!kv::WriteEditionFile(out, options, &error)) {
        std::fprintf(stderr, "mkedition: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
