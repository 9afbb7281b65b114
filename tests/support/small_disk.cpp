/*
 * Gives a test a tmpfs of a chosen size inside a mount namespace that a forked child makes and
 * keeps alive. The child reports the outcome over one pipe, then blocks on a second pipe. While it
 * blocks, the parent reaches the mount through /proc/<child>/root. The destructor closes the
 * second pipe so the child exits and the mount goes with it, then reaps the child and removes the
 * empty folder.
 */
#include "support/small_disk.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace kvtest {

namespace {

// What the child reports: the step that failed (0 none) and its errno.
struct Report {
    int step = 0;
    int err = 0;
};

// Indexed by Report::step; entry 0 is never printed, because step 0 means every step worked.
const char* const kSteps[] = {"", "a private mount namespace (unshare)", "making its mounts private",
                              "mounting a tmpfs"};

// Reads exactly length bytes, retrying on EINTR; end of file before that (the writer closed or
// died) or an error gives false.
bool ReadAll(int fd, void* data, size_t length) {
    auto* p = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// In the child: only system calls, nothing that takes a lock another thread of the parent may
// have held at the fork.
[[noreturn]] void HoldMount(const char* mountPoint, const char* options, int report, int release, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before the prctl call would send no death signal, so the child checks it
    // still has the parent it was forked from.
    if (::getppid() != parent) ::_exit(1);
    // The parent's sockets and files stay the parent's: a copy held here would keep a connection
    // open after the parent closed it.
    const int lo = report < release ? report : release, hi = report < release ? release : report;
    // Closes every descriptor from 3 up except the two pipe ends; e.g. report 5 and release 8
    // close 3 to 4, 6 to 7 and 9 upward.
    if (lo > 3) ::close_range(3, unsigned(lo - 1), 0);
    if (hi > lo + 1) ::close_range(unsigned(lo + 1), unsigned(hi - 1), 0);
    ::close_range(unsigned(hi + 1), ~0u, 0);
    Report r;
    // The step numbers match kSteps. The recursive private remount keeps the tmpfs mounted next
    // from propagating into the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0) r = {1, errno};
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) r = {2, errno};
    else if (::mount("kvsmall", mountPoint, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) r = {3, errno};
    (void)!::write(report, &r, sizeof r);
    // On failure the report is the last thing sent; the parent keeps child_, so the destructor
    // still reaps this exit.
    if (r.step != 0) ::_exit(1);
    ::close(report);
    char c;
    // Blocks until the parent closes its end (read returns 0) or writes a byte; the mount lives
    // until then.
    while (::read(release, &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

}  // namespace

SmallDisk::SmallDisk(uint64_t bytes) {
    mountPoint_ = MakeTempDir("kvsmall");
    if (mountPoint_.empty()) {
        error_ = "no temp folder for the mount point";
        return;
    }
    // MakeTempDir ends the name with "/", which the mount target and the /proc path built below
    // would otherwise double.
    mountPoint_.pop_back();   // without the trailing "/"
    // e.g. bytes 1048576 gives "size=1048576,mode=0755".
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // HoldMount never returns, so only the parent runs past this line.
    if (pid == 0) HoldMount(mountPoint_.c_str(), options.c_str(), report[1], release[0], parent);
    ::close(report[1]);
    ::close(release[0]);
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(release[1]);
        return;
    }
    child_ = pid;
    release_ = release[1];
    Report r;
    // Blocks until the child reports; a child that exited first has closed its write end, so
    // ReadAll sees end of file.
    const bool told = ReadAll(report[0], &r, sizeof r);
    ::close(report[0]);
    if (!told || r.step != 0) {
        error_ = told ? std::string("cannot make a small file system: ") + kSteps[r.step] + ": " + std::strerror(r.err)
                      : "cannot make a small file system: its process ended early";
        return;
    }
    // e.g. child 4242 and mount point /tmp/kvsmall-Ab12Cd give
    // /proc/4242/root/tmp/kvsmall-Ab12Cd/.
    path_ = "/proc/" + std::to_string(pid) + "/root" + mountPoint_ + "/";
}

SmallDisk::~SmallDisk() {
    // Closing release_ ends the child's blocking read; waitpid then reaps it, and the tmpfs goes
    // with its namespace.
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) {
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!mountPoint_.empty()) ::rmdir(mountPoint_.c_str());
}

int64_t SmallDisk::Free() const {
    struct statvfs s {};
    if (!Ok() || ::statvfs(path_.c_str(), &s) != 0) return -1;
    // Blocks available to an unprivileged writer, times the fragment size.
    return int64_t(s.f_bavail) * int64_t(s.f_frsize);
}

int64_t SmallDisk::Size() const {
    struct statvfs s {};
    if (!Ok() || ::statvfs(path_.c_str(), &s) != 0) return -1;
    return int64_t(s.f_blocks) * int64_t(s.f_frsize);
}

uint64_t SmallDisk::Fill(const std::string& file) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    // Writes 64 KiB blocks; the last write may be short where the space ends, and the next one
    // fails, which ends the loop.
    const std::vector<char> block(64 * 1024, 'f');
    uint64_t taken = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        taken += uint64_t(n);
    }
    ::close(fd);
    return taken;
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Counts matches without overlap: "aaaa" holds "aa" twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace kvtest
