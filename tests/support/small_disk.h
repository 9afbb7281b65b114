#pragma once
// A small file system of a test's own: a tmpfs of a chosen size that fills up as a real disk
// does (a write stops short where the space ends, the next one fails with ENOSPC, free space as
// statvfs tells it).
//
// It is mounted in a private mount namespace that a child process makes and holds, so nothing is
// mounted where the rest of the machine sees it, and the mount goes with the child, also when the
// test process dies. The test process (with all its threads, whatever it started before) reaches
// it through the child's root: Path() is "/proc/<child>/root/<folder>/". Code under test must use
// that path as given (resolving it to a canonical path would leave the small file system).
//
// Making a mount namespace needs CAP_SYS_ADMIN (root, as CI runs); where it cannot be made, Ok()
// is false and Error() says why, for GTEST_SKIP.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kvtest {

class SmallDisk {
public:
    explicit SmallDisk(uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Error() const { return error_; }
    // The mounted folder, with a trailing "/".
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + name; }

    // Free bytes of the file system (statvfs), -1 when it cannot be read.
    int64_t Free() const;
    // Its size (statvfs), -1 when it cannot be read.
    int64_t Size() const;
    // Another program fills the disk: appends to `file` (made when missing) until the file system
    // refuses more. Answers the bytes it took.
    uint64_t Fill(const std::string& file) const;

private:
    std::string error_;
    std::string path_;
    std::string mountPoint_;   // in the test's own view (an empty folder there)
    pid_t child_ = -1;
    int release_ = -1;         // closing it lets the child end
};

// What a program wrote on the disk (a log): the whole file, or empty when it cannot be read, and
// how often a text occurs in it.
std::string ReadText(const std::string& path);
int CountOf(const std::string& text, const std::string& what);

}  // namespace kvtest
