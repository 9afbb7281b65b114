#pragma once
// Program entry settings: the program folder, the one shared settings object "Option.ini", the
// edition options and [Global]/[Show]/[OverlayFont] values read once at start into globals.
//
// Threads: the globals are written on the UI thread (at start and by the options dialog) and read
// from any thread. Texts and records sit behind a lock (kv::Shared), scalars are atomics, so a
// worker never reads a string while it is being assigned.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QFont;
class TRecDiskManager;
namespace kv {
class IniFile;
}

namespace kv {

// A value guarded by its own mutex; get() hands out a copy.
template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T value) : value_(std::move(value)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
        generation_.fetch_add(1, std::memory_order_release);
    }
    // Counts the values set: a reader that keeps something made from the value remakes it only
    // when this changed, without copying the value at every look.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    Shared& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    operator T() const { return get(); }

private:
    mutable std::mutex mutex_;
    T value_{};
    std::atomic<uint64_t> generation_{0};
};

// A text global: reads as std::string, joins with "+".
class SharedText : public Shared<std::string> {
public:
    using Shared<std::string>::Shared;
    using Shared<std::string>::operator=;
    SharedText& operator=(const char* value) {
        set(value ? value : "");
        return *this;
    }
    std::string str() const { return get(); }
    bool empty() const { return get().empty(); }
};

inline std::string operator+(const SharedText& a, const std::string& b) { return a.get() + b; }
inline std::string operator+(const SharedText& a, const char* b) { return a.get() + b; }
inline std::string operator+(const std::string& a, const SharedText& b) { return a + b.get(); }
inline std::string operator+(const char* a, const SharedText& b) { return a + b.get(); }
inline std::string operator+(const SharedText& a, const SharedText& b) { return a.get() + b.get(); }
inline bool operator==(const SharedText& a, std::string_view b) { return a.get() == b; }

}  // namespace kv

// Overlay font as stored in [OverlayFont]; Qt builds its font from it (OverlayQFont).
struct TOverlayFont {
    int CharSet = 1;
    int Color = 255;          // Windows colour value: low byte red (255 = pure red)
    int Height = -13;         // pixels at 96 dpi, negative = character height; follows Size
    std::string Name = "Tahoma";
    int Pitch = 0;            // 0 default, 1 variable, 2 fixed
    int Size = 10;            // points; applied last, so it decides Height
    int Style = 0;            // bits: 1 bold, 2 italic, 4 underline, 8 strike-out
    bool Bold() const { return Style & 1; }
    bool Italic() const { return Style & 2; }
    bool Underline() const { return Style & 4; }
    bool StrikeOut() const { return Style & 8; }
};

struct TPointInt {
    int x = 0;
    int y = 0;
};

struct TOverlayOptions {
    bool ShowName = true;
    bool ShowStamp = true;
    TOverlayFont Font;
    int NamePos = 0;
    TPointInt ptNameOffset{4, 4};
    int StampPos = 6;
    TPointInt ptStampOffset{4, 4};
};

// The fields of the LOGFONT that the overlay font fills; every other field is 0.
struct TOverlayLogFont {
    int Height = 0;
    int Weight = 0;           // 700 bold, else 300
    bool Italic = false;
    bool Underline = false;
    int CharSet = 0;
    std::string FaceName;
};

// The program's own date and time formats (Delphi-style patterns for kv::FormatDateTime).
struct TFormatSettings {
    std::string ShortDateFormat = "yyyy-m-d";
    char DateSeparator = '-';
    std::string LongTimeFormat = "h:mm:ss";
    char TimeSeparator = ':';
};

// ---- program-wide variables ----
extern kv::SharedText GAppPath;        // program folder, trailing "/"
extern kv::SharedText GAppExeName;     // program file name without extension ("Korvelin2")
extern kv::IniFile* GOptionIni;        // "Option.ini"; lives until process end (ReleaseGlobalSettings)
extern kv::SharedText GLangCode;       // initial "en"
extern std::atomic<int> GVerType;
extern std::atomic<int> GDnsVerType;
extern kv::SharedText GOemId;
extern std::atomic<bool> GPsdFlag;
extern std::atomic<bool> GCheckDevFactory;
extern kv::SharedText GP2PServer;
extern kv::SharedText GProxyHost;
extern std::atomic<int> GProxyPort;
extern std::atomic<int> GRecSecTime;
extern std::atomic<bool> GAutoDecRate;
extern std::atomic<double> GAutoDecRateNum;
extern std::atomic<int> GAutoTurnTime;
extern std::atomic<int> GErrAlarmTime;
extern std::atomic<bool> GAlarmSound;
extern std::atomic<bool> GVideoFixRatio;
extern std::atomic<int> GScreenIndex;
extern std::atomic<bool> GShowFps;
extern std::atomic<bool> GShowRate;
extern std::atomic<int> GShowKey;
extern std::atomic<bool> GShowVideo;
extern std::atomic<bool> GVideoCache;
extern std::atomic<bool> GPaintShowTitle;
extern std::atomic<bool> GPaintShowStatus;
extern kv::Shared<TOverlayOptions> GOverlay;
extern kv::SharedText GSkinFile;       // set by the main window's create handler
extern kv::Shared<TFormatSettings> GFormatSettings;
extern TRecDiskManager* GRecDiskManager;  // defined with the storage manager

// ---- entry ----
// Fixes GAppPath and GAppExeName: an empty appDir means the running program's folder, an empty
// exeName the running program's file name. Tests point it at a temp program folder.
void InitProgramPaths(const std::string& appDir = "", const std::string& exeName = "");
// Opens GOptionIni on GAppPath + "Option.ini" (the file need not exist), replacing an earlier one.
void OpenOptionIni();
// The program's arguments after the program name (for IsAutoRun).
void SetCommandLine(const std::vector<std::string>& args);
const std::vector<std::string>& CommandLineArgs();

// Fills every variable above from the edition options and "Option.ini". The number of monitors
// comes from the desktop services (screenCount < 0) or is given by the caller. The storage
// manager made here checks the free space every storageCheckMs.
void LoadGlobalSettings(int screenCount = -1, int storageCheckMs = 30000);
// Seeds [DataFolder] "1" when it reads empty.
void InitDataFolder();
// False when another instance runs from this program folder (the operator has been told).
bool CheckSingleInstance();
// Lets a later CheckSingleInstance in this process succeed again (tests).
void ReleaseSingleInstance();
// Process end: releases the storage manager and the settings object (after every worker ended).
void ReleaseGlobalSettings();

// ---- routines ----
bool IsAutoRun();
bool GetSaveFolder(bool checkSpace, std::string& folder);
std::string GetProxyAddress(bool hostOnly);
std::string GetProxyHostDomain();
// A device address as typed or stored ("http://host:port/", "name.dns.<relay domain>"): the
// address the device is reached and known by, and whether it is a host (else a relay name).
void ParseDevAddress(const std::string& Text, bool& IsHost, std::string& Address);
// The ID the cloud account knows a device of type DevType by, from its stored address: the one
// adding the device registers, so the one its row keeps.
std::string DevCloudId(int DevType, const std::string& DnsID);
TOverlayLogFont OverlayFontToLogFont();
// The Qt font of an overlay font record (pixel size from Height, face, weight, style).
QFont OverlayQFont(const TOverlayFont& font);
// Stored-password form (cipher then Base64 without line breaks); exceptions reach the caller.
std::string EncryptToBase64(const std::string& text);
std::string DecryptFromBase64(const std::string& text);
// Style bits from the four stored style values (each 0..7 adds bit v; -1 adds nothing).
int OverlayStyleFromKeys(int bold, int italic, int underline, int strikeOut);
