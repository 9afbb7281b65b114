// Feeds arbitrary bytes to the INI reader as a file, then checks that a write reads back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id in the name keeps parallel fuzzing processes off each other's file. The path
    // is made once and reused for every input.
    static const std::string path = "/tmp/kv_fuzz_ini_" + std::to_string(::getpid()) + ".ini";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 0;
        // An empty input leaves an empty file, which must read as having no sections.
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    {
        kv::IniFile ini(path);
        for (const std::string& s : ini.ReadSections()) {
            for (const std::string& k : ini.ReadSection(s)) {
                (void)ini.ReadString(s, k, "");
                (void)ini.ReadInteger(s, k, 0);
                (void)ini.ReadFloat(s, k, 0);
            }
            (void)ini.ReadSectionValues(s);
        }
        std::vector<std::string> sections = ini.ReadSections();
        // With no section present, the write goes to a new section "S".
        std::string target = sections.empty() ? "S" : sections.front();
        // Traps only when the write reports success but does not read back.
        if (ini.WriteString(target, "fuzzkey", "value 1") && ini.ReadString(target, "fuzzkey", "") != "value 1")
            __builtin_trap();
        if (!sections.empty()) {
            ini.EraseSection(target);
            // After an erase, the section must be gone.
            if (ini.SectionExists(target)) __builtin_trap();
        }
    }
    std::remove(path.c_str());
    return 0;
}
