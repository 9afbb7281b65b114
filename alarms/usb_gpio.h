#pragma once
// The USB output box behind three operations (open, close, set an output), over the library
// "usbgpio.so" of the program folder (plain C: usbgpio_Init, usbgpio_Out, usbgpio_Unit), loaded
// by full path on the first open and unloaded after the last close. Outputs are shared by every
// device's alarms: an output stays on while any alarm that switched it on still runs.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dyn_lib.h"

class TUsbGpio {
public:
    explicit TUsbGpio(std::string LibraryPath);
    ~TUsbGpio();

    bool Open();            // counted: the box opens on the first call
    void Close();           // and closes on the last
    // Value 1 counts one more holder of the output (on at the first); 0 one fewer (off at the last).
    void Output(int Index, int Value);
    // Sets the line directly (panel buttons).
    void SetOutput(int Index, int Value);
    bool IsOpen() const;

    // Raised on the library's thread: an input changed (the code the box reports), the box was
    // connected (True) or disconnected (False). Unset events are skipped.
    using TInputEvent = std::function<void(TUsbGpio* Sender, int Input)>;
    using TConnectEvent = std::function<void(TUsbGpio* Sender, bool Connected)>;
    void SetOnInput(TInputEvent E);
    void SetOnConnect(TConnectEvent E);

private:
    static void Callback(int Code, void* User);
    std::mutex FEventLock;   // never held while the box is opened or closed
    TInputEvent FOnInput;
    TConnectEvent FOnConnect;
    using InitFn = void* (*)(void (*)(int, void*), void*);
    using OutFn = void (*)(void*, int, unsigned char);
    using UnitFn = void (*)(void*);
    std::string FPath;
    mutable std::recursive_mutex FLock;
    std::unique_ptr<kv::DynLib> FLib;
    InitFn FInit = nullptr;
    OutFn FOut = nullptr;
    UnitFn FUnit = nullptr;
    void* FDev = nullptr;
    int FOpenCount = 0;
    int FOnCount[3] = {0, 0, 0};
};

// The process's box while the program folder holds "usbgpio.so" and its settings "usbgpio.ini"
// name a chip, else null: the library drives no lines before it is told which, so without that
// setting no box and no USB output item is offered. Looked up at each call, so a setting written
// while the program runs counts for the devices made after it; a box once made stays until exit.
TUsbGpio* GetUsbGpio();
// Whether the library's settings file names a chip ("chip = <name>" on a line of its own).
bool UsbGpioNamesChip(const std::string& IniPath);
