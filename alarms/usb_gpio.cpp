#include "alarms/usb_gpio.h"

#include <fstream>
#include <map>
#include <sstream>

#include "core/settings.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {
std::mutex gBoxLock;
// By library path; never freed before exit, so an item or panel may keep the box it opened.
std::map<std::string, std::unique_ptr<TUsbGpio>> gBoxes;
}  // namespace

TUsbGpio::TUsbGpio(std::string LibraryPath) : FPath(std::move(LibraryPath)) {}

TUsbGpio::~TUsbGpio() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FDev && FUnit) FUnit(FDev);
    FDev = nullptr;
}

bool TUsbGpio::Open() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    ++FOpenCount;
    // Success only with a box: an open that found none tries again, so a box attached later is
    // found by the next one.
    if (FDev) return true;
    if (!FLib) {
        FLib = std::make_unique<kv::DynLib>();
        if (!FLib->Load(FPath)) return false;
        FInit = FLib->Function<InitFn>("usbgpio_Init");
        FOut = FLib->Function<OutFn>("usbgpio_Out");
        FUnit = FLib->Function<UnitFn>("usbgpio_Unit");
    }
    if (!FInit || !FOut || !FUnit) return false;
    FDev = FInit(&TUsbGpio::Callback, this);
    return FDev != nullptr;
}

void TUsbGpio::Callback(int Code, void* User) {
    auto* self = static_cast<TUsbGpio*>(User);
    if (!self) return;
    TInputEvent onInput;
    TConnectEvent onConnect;
    {
        std::lock_guard<std::mutex> g(self->FEventLock);
        onInput = self->FOnInput;
        onConnect = self->FOnConnect;
    }
    if (Code == -1 || Code == -2) {
        if (onConnect) onConnect(self, Code == -1);
    } else if (onInput) {
        onInput(self, Code);
    }
}

void TUsbGpio::SetOnInput(TInputEvent E) {
    std::lock_guard<std::mutex> g(FEventLock);
    FOnInput = std::move(E);
}

void TUsbGpio::SetOnConnect(TConnectEvent E) {
    std::lock_guard<std::mutex> g(FEventLock);
    FOnConnect = std::move(E);
}

void TUsbGpio::Close() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FOpenCount == 0 || --FOpenCount > 0) return;
    if (FDev && FUnit) FUnit(FDev);
    FDev = nullptr;
    for (int& c : FOnCount) c = 0;
    // Nothing holds the box: the library goes too (its thread ended with usbgpio_Unit), and the
    // next open loads it as it is then.
    FInit = nullptr;
    FOut = nullptr;
    FUnit = nullptr;
    FLib.reset();
}

bool TUsbGpio::IsOpen() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FDev != nullptr;
}

void TUsbGpio::Output(int Index, int Value) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (Index < 1 || Index > 2) return;
    int& c = FOnCount[Index];
    if (Value) {
        if (c++ == 0) SetOutput(Index, 1);
    } else if (c > 0 && --c == 0) {
        SetOutput(Index, 0);
    }
}

void TUsbGpio::SetOutput(int Index, int Value) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FDev && FOut && Index >= 1 && Index <= 2) FOut(FDev, Index, static_cast<unsigned char>(Value ? 1 : 0));
}

bool UsbGpioNamesChip(const std::string& IniPath) {
    std::ifstream in(IniPath);
    std::string line, chip;
    // The library's own reading: "key = value", the value up to the first blank.
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = kv::Trim(line.substr(0, eq));
        std::istringstream rest(line.substr(eq + 1));
        std::string value;
        if (key == "chip" && (rest >> value)) chip = value;
    }
    return !chip.empty();
}

TUsbGpio* GetUsbGpio() {
    const std::string lib = kv::FindFileNoCase(GAppPath.get(), "usbgpio.so");
    if (!kv::FileExists(lib) || !UsbGpioNamesChip(kv::FindFileNoCase(GAppPath.get(), "usbgpio.ini"))) return nullptr;
    std::lock_guard<std::mutex> g(gBoxLock);
    std::unique_ptr<TUsbGpio>& box = gBoxes[lib];
    if (!box) box = std::make_unique<TUsbGpio>(lib);
    return box.get();
}
