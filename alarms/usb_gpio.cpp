#include "alarms/usb_gpio.h"

#include "core/settings.h"
#include "platform/paths.h"

namespace {
std::mutex gBoxLock;
std::unique_ptr<TUsbGpio> gBox;
bool gLooked = false;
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

TUsbGpio* GetUsbGpio() {
    std::lock_guard<std::mutex> g(gBoxLock);
    if (!gLooked) {
        gLooked = true;
        const std::string lib = kv::FindFileNoCase(GAppPath.get(), "usbgpio.so");
        if (kv::FileExists(lib)) gBox = std::make_unique<TUsbGpio>(lib);
    }
    return gBox.get();
}

void ResetUsbGpio() {
    std::lock_guard<std::mutex> g(gBoxLock);
    gBox.reset();
    gLooked = false;
}
