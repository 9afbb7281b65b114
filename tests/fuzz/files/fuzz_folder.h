// A program folder of its own for a fuzz process, and writing one input into it as a file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kvfuzz {

// "/tmp/kv_fuzz_<name>_<pid>/", made once.
inline const std::string& Folder(const char* name) {
    static const std::string dir = [name] {
        std::string d = "/tmp/kv_fuzz_" + std::string(name) + "_" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return true;
}

}  // namespace kvfuzz
