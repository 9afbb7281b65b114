#pragma once
// Binding of one device plug-in library, chosen by type number: "<GAppPath><type>/DevDll_<type>.so",
// loaded by full path (the current directory is never changed). One method per dev_ entry point; a
// missing library or entry point answers "not supported" (-1, False) and raises nothing.
//
// No lock of its own: the owner serialises teardown against calls (see TVideoThread_Hisi).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "dev_api.h"
#include "devices/dev_planes.h"
#include "platform/dyn_lib.h"

using TDevGetParamEvent = std::function<void(int Code, const uint8_t* Data, int Len)>;
using TDevSetParamEvent = std::function<void(int Code, int Result)>;

class TDevDll {
public:
    explicit TDevDll(int Type);
    // Frees the library; does not call dev_Unit (the owner calls Unit first).
    ~TDevDll();
    TDevDll(const TDevDll&) = delete;
    TDevDll& operator=(const TDevDll&) = delete;

    bool Loaded() const { return FLib.Loaded(); }
    int Type() const { return FType; }
    TDevHandle Handle() const { return FHandle; }
    // Full path of the library of a type number.
    static std::string LibraryPath(int Type);

    bool Init(const std::string& ServerText);
    void Unit();
    int Connect(int Stream);
    int DisConnect();
    int Start();
    int Stop();
    void SetOnStatus(TDevStatusProc Proc, void* User);
    void SetOnConnected(TDevConnectedProc Proc, void* User);
    void SetOnVSample(TDevDataProc Proc, void* User);
    // False when the plug-in has no plane callback.
    bool SetOnYUVSample(TDevYUVSampleProc Proc, void* User);
    // What keeps this connection's pictures past the plane callback; null when the plug-in
    // cannot keep them (or before Init).
    const kv::PlanesKeeper* PlanesKeeper() const { return FKeeper.handle ? &FKeeper : nullptr; }
    void SetOnASample(TDevDataProc Proc, void* User);
    void SetOnUnVSample(TDevDataProc Proc, void* User);
    void SetOnUnASample(TDevDataProc Proc, void* User);
    void SetOnAlarm(TDevAlarmProc Proc, void* User);
    void SetOnPackage(TDevDataProc Proc, void* User);
    void SetOnGetSetParam(TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc, void* SetUser);
    int PutAuth(const std::string& User, const std::string& Password);
    int PutIP(const std::string& ID, const std::string& Address, int Port, int P2, int P3, int P4);
    int PutVRate(double Rate);
    int StartRec(int Slot, const std::string& FileName, bool TurnImage);
    int StopRec(int Slot);
    int PutDevName(const std::string& Name);
    int StartDec();
    void StopDec();
    void SetCache(int Frames);
    int PTZ(int Cmd, int Param, int Extra, const std::string& Text);
    int StartAudio();
    int StopAudio();
    int TalkOpen();
    int TalkClose();
    int SetTalkData(const uint8_t* Data, int Len);
    int GetTalkAudioFmt(WAVEFORMATEX& Format);
    int CreateVDecoder();
    int DestroyVDecoder();
    // RgbOut must hold DEV_MAX_RGB_BYTES.
    int DecodeOneFrame(const uint8_t* Data, int Len, uint8_t* RgbOut);
    int DecodeOneFrame2(const uint8_t* Data, int Len, uint8_t* RgbOut, int& Width, int& Height);
    // The same decoding handing the picture's planes (with their strides) to Proc during the
    // call, Width and Height already holding its size; -1 when the library has no such entry.
    // Width carries the codec marker in.
    int DecodeOneFramePlanes(const uint8_t* Data, int Len, int32_t& Width, int32_t& Height, TDevYUVSampleProc Proc,
                             void* User);
    bool CanDecodePlanes() const { return FDecodeOneFrameYUV != nullptr; }
    // True when the plug-in says its alarm type DEV_ALARM_RECORD is its recording notice; from
    // any other plug-in that type is a camera alarm.
    bool SendsRecordNotice() const { return FSendsRecordNotice; }
    int CreateADecoder();
    int DestroyADecoder();
    // PcmOut must hold 4 * Len bytes.
    int DecodeAudio(const uint8_t* Data, int Len, int16_t* PcmOut, int& OutLen);
    void OnTimer(int ElapsedMs);
    void SetMainWnd(intptr_t Wnd);
    int SetVideoQuality(int Level, int Extra);
    int GetVideoQuality();
    int SetMDValue(int Level, int Extra);
    int GetMDValue();
    int ModifyPwd(const std::string& Current, const std::string& New);
    int GetWiFiList(uint8_t* Buffer, int Size);
    int SetWiFi(const uint8_t* Record76);
    int GetParam(int Code);
    int SetParam(int Code, const uint8_t* Data, int Len);
    bool IsNetConnected();
    bool SDFileSearchList(const TSDFileQuery& Query, TDevSDFileListProc Proc, void* User);
    bool SDFileStart(const std::string& Name, TDevDataProc Proc, void* User);
    bool SDFileStop();
    bool SDFileSetPos(int Pos);

    // Events raised on the plug-in's thread by the parameter relays (set before Init).
    void SetOnGetParam(TDevGetParamEvent E) { FOnGetParam = std::move(E); }
    void SetOnSetParam(TDevSetParamEvent E) { FOnSetParam = std::move(E); }

    // Bindings alive in the process (the resident one included).
    static int LiveCount();

private:
    void* Sym(const char* Name) const { return FLib.Loaded() ? FLib.Symbol(Name) : nullptr; }
    static void RelayGetParam(int32_t Code, const uint8_t* Data, int32_t Len, void* User);
    static void RelaySetParam(int32_t Code, int32_t Result, void* User);

    int FType;
    kv::DynLib FLib;
    TDevHandle FHandle = nullptr;
    kv::PlanesKeeper FKeeper;
    TDevVDecoder FVDecoder = nullptr;
    TDevADecoder FADecoder = nullptr;
    Tdev_DecodeOneFrame FDecodeOneFrame = nullptr;
    Tdev_DecodeOneFrame2 FDecodeOneFrame2 = nullptr;
    Tdev_DecodeOneFrameYUV FDecodeOneFrameYUV = nullptr;
    Tdev_DecodeAudio FDecodeAudio = nullptr;
    Tdev_SetTalkData FSetTalkData = nullptr;
    bool FSendsRecordNotice = false;
    std::atomic<bool> FDecodeWanted{false};   // set from host threads while the stream thread runs
    TDevGetParamEvent FOnGetParam;
    TDevSetParamEvent FOnSetParam;
};

// The type-925 plug-in held loaded by the main window from its create handler to its destroy
// handler, so the plug-in and its P2P library stay resident while connections come and go.
bool LoadResidentPlugin925();
// Releases it once every stream thread has left its binding (waits up to WaitMs for them; when
// some are still running after that the library stays loaded). True when released.
bool UnloadResidentPlugin925(int WaitMs = 20000);
