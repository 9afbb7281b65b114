// Any bytes as a modem's replies on a pseudo-terminal: the line reader and the AT dialogue must
// answer or give up within their time-outs, never read outside their buffers or grow without bound.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alarms/gsmfunc2.h"
#include "platform/serial_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 0;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    ModemTimeouts().CommandMs = 30;
    ModemTimeouts().LateMs = 30;
    kv::SerialPort port;
    if (port.Open(name)) {
        // The replies come once the command is there, as a modem's do: what waited before a
        // command is dropped.
        std::thread modem([&] {
            char got[64];
            pollfd p{master, POLLIN, 0};
            for (int i = 0; i < 50 && ::poll(&p, 1, 10) >= 0; ++i) {
                const ssize_t n = (p.revents & POLLIN) ? read(master, got, sizeof got) : 0;
                if (n > 0 && memchr(got, '\r', static_cast<size_t>(n))) break;
            }
            const size_t left = size > 3000 ? 3000 : size;   // what one pty buffer takes without a reader
            const ssize_t w = write(master, data, left);
            (void)w;
        });
        std::vector<std::string> lines;
        AtCommand(port, "AT", 30, &lines);
        modem.join();
        std::string line;
        for (int i = 0; i < 64 && port.ReadLine(line, 5); ++i) {
        }
    }
    port.Close();
    close(slave);
    close(master);
    return 0;
}
