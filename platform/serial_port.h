#pragma once
// A serial device for modem dialogues: opened only when it is a character device and a terminal
// (a path to a regular file is never written), exclusive, raw 8N1 at 115200 baud without flow
// control; reads wait with a bound and give up when told to stop.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kv {

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // False (and a reason) for anything but a terminal character device, or when it is in use.
    bool Open(const std::string& Path, std::string* Error = nullptr);
    void Close();   // drops DTR first
    bool IsOpen() const { return fd_ >= 0; }

    bool Write(const std::string& Data);
    // The next line (without CR/LF; empty lines skipped) within TimeoutMs; the "> " prompt of a
    // message command counts as a line of its own. False on time-out, stop or a closed device.
    bool ReadLine(std::string& Line, int TimeoutMs, const std::function<bool()>& Stopped = nullptr);
    // Drops what has arrived and not been read.
    void Flush();

    // Serial devices of this machine: /dev/serial/by-id/*, /dev/ttyACM*, /dev/ttyUSB*, then the
    // /dev/ttyS* that report a UART.
    static std::vector<std::string> ListPorts();
    // A character device at Path (links followed), found without opening it: every listed port
    // is one, and so is a serial device the list does not cover (a virtual modem's
    // pseudo-terminal, a Bluetooth or a board's own port) when a setting names it by its path.
    static bool IsDevice(const std::string& Path);
    // A stored "COMn" names /dev/ttyS<n-1>; anything else is kept.
    static std::string MapPortName(const std::string& Name);

private:
    int fd_ = -1;
    std::string buf_;
};

}  // namespace kv
