#pragma once
// Temp folders for tests: one per test (removed afterwards) or one per process (kept for the
// process's resident libraries and threads to use until exit).

#include <string>

namespace kvtest {

// A fresh folder below the system temp folder, with a trailing "/"; "" when it cannot be made.
std::string MakeTempDir(const std::string& prefix = "kvtest");

// Copies a file, making the target's folders first.
void CopyFile(const std::string& from, const std::string& to);

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kvtest") : path_(MakeTempDir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }   // with a trailing "/"
    std::string operator/(const std::string& name) const { return path_ + name; }
    std::string File(const std::string& name) const { return path_ + name; }

    static void Write(const std::string& file, const std::string& text);
    static std::string Read(const std::string& file);

private:
    std::string path_;
};

}  // namespace kvtest
