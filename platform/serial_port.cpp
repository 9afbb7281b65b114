#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/paths.h"

namespace kv {

SerialPort::~SerialPort() { Close(); }

namespace {

// A serial terminal by its device number alone, so a path is judged before anything opens it:
// opening a device is already an act (a watchdog arms, a console is taken over).
bool IsSerialTerminal(dev_t Dev) {
    const unsigned maj = major(Dev), min = minor(Dev);
    if (maj >= 136 && maj <= 143) return true;   // pseudo-terminals (/dev/pts/N): a virtual modem
    switch (maj) {
        case 4: return min >= 64;   // ttyS; below are the virtual consoles
        case 5: return false;       // /dev/tty, the console, ptmx
        case 166:                   // ttyACM
        case 188:                   // ttyUSB
        case 204:                   // a board's own UARTs (ttyAMA, ttySAC, ...)
        case 216:                   // Bluetooth serial (rfcomm)
            return true;
        default: break;
    }
    // A serial driver with a number of its own: a terminal that the kernel hangs on a device.
    // Virtual consoles and the like are terminals without one.
    const std::string sys = "/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(min);
    char cls[256];
    const ssize_t n = ::readlink((sys + "/subsystem").c_str(), cls, sizeof cls - 1);
    if (n <= 0) return false;
    const std::string subsystem(cls, static_cast<size_t>(n));
    struct stat dev {};
    return subsystem.size() >= 10 && subsystem.compare(subsystem.size() - 10, 10, "/class/tty") == 0 &&
           ::stat((sys + "/device").c_str(), &dev) == 0;
}

bool IsSerialNode(const struct stat& St) { return S_ISCHR(St.st_mode) && IsSerialTerminal(St.st_rdev); }

}  // namespace

bool SerialPort::Open(const std::string& Path, std::string* Error) {
    Close();
    auto fail = [&](const char* why) {
        if (Error) *Error = why;
        if (fd_ >= 0) {
            GiveBack();
            ::close(fd_);
        }
        fd_ = -1;
        return false;
    };
    if (Path.empty()) return fail("no device");
    // The node is looked at through a path handle, which opens no device; only the very node
    // found to be a serial terminal is then opened, through that handle.
    const int node = ::open(Path.c_str(), O_PATH | O_CLOEXEC);
    if (node < 0) return fail("cannot open");
    struct stat st {};
    if (::fstat(node, &st) != 0 || !IsSerialNode(st)) {
        ::close(node);
        return fail("not a serial device");
    }
    fd_ = ::open(("/proc/self/fd/" + std::to_string(node)).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::close(node);
    if (fd_ < 0) return fail("cannot open");
    if (!::isatty(fd_)) return fail("not a serial device");
    // The line is given back at close as it was found: its settings, and not exclusive unless
    // it was.
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return fail("not a serial device");
    found_ = t;
    restore_ = true;
    int exclusive = 0;
    if (::ioctl(fd_, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
    if (!exclusive) {
        if (::ioctl(fd_, TIOCEXCL) != 0) return fail("in use");
        madeExclusive_ = true;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return fail("cannot set the line");
    // What the modem said before the line was opened (an answer nobody read) is nobody's answer.
    Flush();
    return true;
}

void SerialPort::Close() {
    if (fd_ < 0) return;
    int bits = TIOCM_DTR;
    ::ioctl(fd_, TIOCMBIC, &bits);
    GiveBack();
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

void SerialPort::GiveBack() {
    // A device already gone refuses both; there is nothing left to give back then.
    if (restore_) ::tcsetattr(fd_, TCSANOW, &found_);
    if (madeExclusive_) ::ioctl(fd_, TIOCNXCL);
    restore_ = madeExclusive_ = false;
}

bool SerialPort::Write(const std::string& Data) {
    if (fd_ < 0) return false;
    size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < Data.size()) {
        const ssize_t n = ::write(fd_, Data.data() + done, Data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Close();   // gone (EIO on an unplugged modem): the owner opens it again
            return false;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

void SerialPort::Flush() {
    buf_.clear();
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

bool SerialPort::ReadLine(std::string& Line, int TimeoutMs, const std::function<bool()>& Stopped) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        // A line from what is buffered: up to CR or LF; the prompt "> " without a line end.
        size_t start = buf_.find_first_not_of("\r\n");
        if (start == std::string::npos) {
            buf_.clear();
        } else {
            if (start) buf_.erase(0, start);
            const size_t eol = buf_.find_first_of("\r\n");
            if (eol != std::string::npos) {
                Line = buf_.substr(0, eol);
                buf_.erase(0, eol + 1);
                return true;
            }
            if (buf_.rfind("> ", 0) == 0 || buf_ == ">") {
                Line = ">";
                buf_.erase(0, std::min<size_t>(2, buf_.size()));
                return true;
            }
        }
        // A peer that never sends a line end cannot grow this without bound.
        if (buf_.size() > 4096) buf_.clear();
        if (fd_ < 0) return false;
        if (Stopped && Stopped()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        const int wait = static_cast<int>(std::min<int64_t>(
            50, std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1));
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) {
            // The device went away (a modem unplugged, the far end of a pty closed): closed here,
            // so the owner sees it and opens it again later.
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) {
                Close();
                return false;
            }
            char tmp[512];
            const ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n > 0) {
                buf_.append(tmp, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                Close();
                return false;
            }
        }
    }
}

std::vector<std::string> SerialPort::ListPorts() {
    std::vector<std::string> out;
    for (const auto& n : ListDir("/dev/serial/by-id", true, false)) out.push_back("/dev/serial/by-id/" + n);
    std::vector<std::string> dev = ListDir("/dev", true, false);
    std::sort(dev.begin(), dev.end());
    for (const char* prefix : {"ttyACM", "ttyUSB"})
        for (const auto& n : dev)
            if (n.rfind(prefix, 0) == 0) out.push_back("/dev/" + n);
    for (const auto& n : dev) {
        if (n.rfind("ttyS", 0) != 0) continue;
        const int fd = ::open(("/dev/" + n).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        serial_struct ss{};
        if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN) out.push_back("/dev/" + n);
        ::close(fd);
    }
    return out;
}

bool SerialPort::IsSerialDevice(const std::string& Path) {
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && IsSerialNode(st);
}

std::string SerialPort::MapPortName(const std::string& Name) {
    if (Name.size() > 3 && (Name[0] == 'C' || Name[0] == 'c') && (Name[1] == 'O' || Name[1] == 'o') &&
        (Name[2] == 'M' || Name[2] == 'm')) {
        const std::string num = Name.substr(3);
        if (!num.empty() && num.size() <= 3 && num.find_first_not_of("0123456789") == std::string::npos) {
            const int n = std::stoi(num);
            if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    return Name;
}

}  // namespace kv
