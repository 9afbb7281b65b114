/*
 * Gives each test its own directory, made by mkdtemp under the system temp folder, joins file
 * names onto it, and reads or writes whole files in binary. The destructor deletes the whole tree
 * and ignores any error.
 */
#pragma once
// A fresh folder per test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvplat-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        // path_ keeps a trailing slash so operator/ can append a name directly; if mkdtemp fails,
        // path_ stays empty.
        path_ = p ? std::string(p) + "/" : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

    static void Write(const std::string& file, const std::string& text) {
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f << text;
    }
    static std::string Read(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};

}  // namespace kvtest
