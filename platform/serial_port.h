#pragma once
// A serial device for modem dialogues: opened only when it is a serial terminal, known as one
// before anything is opened (a regular file, /dev/null or a watchdog is never opened), exclusive,
// raw 8N1 at 115200 baud without flow control, with what arrived before dropped; reads wait with
// a bound and give up when told to stop. Closed, the line is as it was found (its settings, and
// open to others unless it was exclusive already).

#include <termios.h>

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

    // False (and a reason) for anything but a serial terminal (IsSerialDevice), or when it is in use.
    bool Open(const std::string& Path, std::string* Error = nullptr);
    void Close();   // drops DTR first, then gives the line back as it was found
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
    // A serial terminal at Path (links followed, so /dev/serial/by-id names too), known by its
    // device number without opening it: ttyS, ttyUSB, ttyACM, a board's or a Bluetooth port, a
    // pseudo-terminal (a virtual modem), or a terminal the kernel hangs on a device. Every listed
    // port is one; /dev/tty, consoles and other devices are not.
    static bool IsSerialDevice(const std::string& Path);
    // A stored "COMn" names /dev/ttyS<n-1>; anything else is kept.
    static std::string MapPortName(const std::string& Name);

private:
    void GiveBack();
    int fd_ = -1;
    termios found_{};
    bool restore_ = false;
    bool madeExclusive_ = false;
    std::string buf_;
};

}  // namespace kv
