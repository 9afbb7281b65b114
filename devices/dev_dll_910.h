#pragma once
// Bindings of the two outside camera libraries with their own argument lists: type 910
// ("<program folder>/910/mpeg4zy.so", TDevDll_910) and type 913 ("<program folder>/913/DevDll_913.so",
// TDevDLL_913). Each loads its library by full path (the current directory is never changed) and
// answers "not supported" (-1, 0, nothing) for a missing library or entry point. The first failed
// load of each library in the process writes one log line with the loader's reason.
//
// The 910 library wants its connection objects made and freed on the UI thread: the driver sends
// WM_DLL910_CREATE / WM_DLL910_RELEASE to the main window, whose handler calls HandleDll910Message.

#include <cstdint>
#include <string>

#include "devices/dev_api_910_913.h"
#include "platform/dyn_lib.h"

namespace kv { struct Message; }

class TDevDll_910 {
public:
    TDevDll_910();
    ~TDevDll_910();
    TDevDll_910(const TDevDll_910&) = delete;
    TDevDll_910& operator=(const TDevDll_910&) = delete;

    static std::string LibraryPath();
    bool Loaded() const { return FLib.Loaded(); }

    // UI thread (through the window messages): a new connection object, or null.
    TDevHandle Init();
    // UI thread: disconnects and frees the object; zeroes h.
    void Release(TDevHandle& h);

    int Connect(TDevHandle h, int Mode);
    int Start(TDevHandle h);
    void SetCache(TDevHandle h, int Frames);
    void SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User);
    void SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User);
    void SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User);
    void SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User);
    void SetOnASample(TDevHandle h, TDevDataProc Proc, void* User);
    void SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User);
    int PutIP(TDevHandle h, const std::string& ID, const std::string& Address, int Port, int DataPort,
              int CtrlPort, int AlarmPort);
    int PutAuth(TDevHandle h, const std::string& User, const std::string& Password);
    int PutVRate(TDevHandle h, double Rate);
    double GetFrameRate(TDevHandle h);
    double GetDataRate(TDevHandle h);
    int StartDec(TDevHandle h);
    void StopDec(TDevHandle h);
    int StartAudio(TDevHandle h);
    int StopAudio(TDevHandle h);
    int PTZ(TDevHandle h, int Command, int Param);
    int PutDevName(TDevHandle h, const std::string& Name);
    int StartRec(TDevHandle h, int Slot, const std::string& FileName, bool TurnImage);
    int StopRec(TDevHandle h, int Slot);
    // The stand-alone decoders, resolved at load (null when missing).
    T910_DecodeOneFrame DecodeOneFrameProc() const { return FDecodeOneFrame; }
    T910_DecodeAudio DecodeAudioProc() const { return FDecodeAudio; }

private:
    template <typename Fn>
    Fn Sym(const char* Name) const { return FLib.Loaded() ? FLib.Function<Fn>(Name) : nullptr; }

    kv::DynLib FLib;
    T910_DecodeOneFrame FDecodeOneFrame = nullptr;
    T910_DecodeAudio FDecodeAudio = nullptr;
};

class TDevDLL_913 {
public:
    TDevDLL_913();
    ~TDevDLL_913();
    TDevDLL_913(const TDevDLL_913&) = delete;
    TDevDLL_913& operator=(const TDevDLL_913&) = delete;

    static std::string LibraryPath();
    bool Loaded() const { return FLib.Loaded(); }
    TDevHandle Handle() const { return FHandle; }
    // True when the library has the session call (without it a session ends at once).
    bool CanConnect() const;

    bool Init();
    void Unit();
    // Blocks for the life of the session; -1 when not supported.
    int Connect();
    int DisConnect();
    void SetOnStatus(TDevStatusProc Proc, void* User);
    void SetOnConnected(TDevConnectedProc Proc, void* User);
    void SetOnUnVSample(TDevDataProc Proc, void* User);
    void SetOnASample(TDevDataProc Proc, void* User);
    void SetOnAlarm(TDevAlarmProc Proc, void* User);
    int PutIP(const std::string& ID, const std::string& Address, int Port);
    // The account as the camera's Basic authorization text.
    int PutAuth(const std::string& User, const std::string& Password);
    int PutVRate(double Rate);
    int PutDevName(const std::string& Name);
    int StartRec(int Slot, const std::string& FileName, bool TurnImage);
    int StopRec(int Slot);

    // "Basic " + Base64 of user ":" password, on one line.
    static std::string BasicAuthText(const std::string& User, const std::string& Password);

private:
    template <typename Fn>
    Fn Sym(const char* Name) const { return FLib.Loaded() ? FLib.Function<Fn>(Name) : nullptr; }

    kv::DynLib FLib;
    TDevHandle FHandle = nullptr;
};

// The main window's handling of WM_DLL910_CREATE (wParam the binding; answers the handle) and
// WM_DLL910_RELEASE (wParam the binding, lParam the address of the handle). Runs on the UI thread.
intptr_t HandleDll910Message(const kv::Message& Msg);
