#pragma once
// Stream thread of the plug-in cameras (types 911, 918, 922, 924, 926): owns one plug-in binding,
// keeps the connection alive, reconnects after failures, turns the plug-in's callbacks into the
// events of TVideoThread_Base, measures rates for the status text, limits relayed connections and
// carries PTZ, talk, audio, recording and parameter requests to the camera.
//
// Calls from other threads into the plug-in are counted; teardown closes the binding to new calls
// and frees it only once no call is inside it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/dev_dll.h"
#include "devices/video_thread_base.h"
#include "platform/event.h"

class TVideoThread_Hisi : public TVideoThread_Base {
public:
    TVideoThread_Hisi(int DevType, bool CreateSuspended, int ConnMode, bool IsHost, const std::string& Password,
                      const std::string& Account, const std::string& DeviceAddress, const std::string& ConnectAddress);
    ~TVideoThread_Hisi() override;

    int GetVideoCodec() override { return 5; }
    void GetHost(std::string& Text) override;
    int GetPort() override;
    bool StartVideo() override;
    void StopVideo() override;
    void SetFrameRate(double Rate) override;
    void SwitchStream(int Index) override;
    bool StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName) override;
    bool StopRecord(int Which) override;
    void SetDecode(bool Enable) override;
    bool TalkOpen() override;
    void TalkClose() override;
    bool IsTalking() override { return FTalking; }
    void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) override;
    void SendTalkData(const uint8_t* Data, int Len) override;
    bool StartAudio() override;
    void StopAudio() override;
    int SetParam(int Code, const uint8_t* Data, int Len) override;
    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;
    void Reboot() override;
    std::shared_ptr<TDevPicture> Snapshot() override;
    bool StopAndTerminate() override;
    bool RelayTimeUp() override;

    // Prepared by the device before Resume.
    void SetDirectAddress(bool Direct) { FDirect = Direct; }
    void SetHostText(const std::string& Host);
    void SetPort(int Port) { FPort = Port; }

    // Which plug-in type a device of DevType with this ID binds (922 -> 925 or 922 by ID length).
    static int PluginTypeFor(int DevType, const std::string& ID, std::string* CleanID = nullptr);
    // True while a binding is made (connected or connecting).
    virtual bool HasBinding();

protected:
    void Execute() override;

    // A counted use of the binding by another thread; Dll is null when there is none (or it closes).
    class DllUse {
    public:
        explicit DllUse(TVideoThread_Hisi& T);
        ~DllUse();
        TDevDll* operator->() const { return Dll; }
        explicit operator bool() const { return Dll != nullptr; }
        TDevDll* Dll = nullptr;

    private:
        TVideoThread_Hisi& T;
    };

    virtual bool Connect();
    virtual void Disconnect();
    // One round of the connected loop: the plug-in's timer and the statistics.
    virtual void LoopRound();
    // After a format notice: the last PTZ command forgotten, the device information asked for.
    virtual void AfterFormat();
    // The address of an ID from the lookup servers (or the host text); False when none answered.
    bool LookupAddress(std::string& Host, int& Port, std::string& User, std::string& Password, int RetrySleepMs);
    // The seven callbacks, user value this thread.
    void RegisterCallbacks(TDevDll* Dll);
    // Makes the binding's decoding follow the latest wish of the device.
    void ApplyDecodeWish(TDevDll* Dll);
    // Turns the plug-in's own decoding on or off unless it was told so last.
    void TellPluginDecode(bool Decode);
    // After a successful Start: the pending recordings started, talk reopened. With OpenGate the
    // binding is handed to other threads in the same step in which the pending names are taken.
    void RestartAfterStart(TDevDll* Dll, bool OpenGate);
    // Closes the binding to calls of other threads / waits until none is inside it (however long:
    // logged after the teardown time).
    TDevDll* CloseGate();
    void DrainGate();
    // The "DevType.dat" PTZ template of the command, sent to the camera: 1 sent, 0 refused (a value
    // would break the request), -1 no template for the command.
    int SendPtzTemplate(int Command, int Speed, int Param, int Delay);
    // A camera request with the headers of the template requests; empty when a value would add
    // header lines.
    std::string TemplateRequest(const std::string& Path);
    // After a Disconnect of a live binding: tells the device of every recording it closed.
    void EndRecordings(bool Reopen);
    void ClearCallbacks(TDevDll* Dll);
    void Statistics();
    void OnDevStatus(const char* Key);
    void OnDevFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio);
    void OnDevPicture(const uint8_t* Data, int Len);
    void OnDevPlanes(const uint8_t* Y, int YStride, const uint8_t* U, const uint8_t* V, int UVStride);
    void OnDevRawVideo(const uint8_t* Data, int Len);
    void OnDevAudio(const uint8_t* Data, int Len);
    void OnDevPackage(const uint8_t* Data, int Len);
    virtual void OnDevAlarm(int Type, const void* Info);
    // Passes the plug-in's notices on the recording files to the device; True when there were any.
    bool DeliverRecordNotices();
    void OnDevParam(int Code, const uint8_t* Data, int Len);
    bool SendCameraRequest(const std::string& Request, int Delay);

    static void CbStatus(const char* Key, void* User);
    static void CbFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio, void* User);
    static void CbPicture(const uint8_t* Data, int32_t Len, void* User);
    static void CbPlanes(const uint8_t* Y, int32_t YStride, const uint8_t* U, const uint8_t* V, int32_t UVStride,
                         void* User);
    static void CbRawVideo(const uint8_t* Data, int32_t Len, void* User);
    static void CbAudio(const uint8_t* Data, int32_t Len, void* User);
    static void CbPackage(const uint8_t* Data, int32_t Len, void* User);
    static void CbAlarm(int32_t Type, const void* Info, void* User);

    const int FDevType;
    bool FIsHost;
    std::string FDeviceAddress;
    std::string FHostText;
    int FPort = 80;
    bool FDirect = false;

    // The binding and its use count: the plug-in lock guards both.
    std::mutex FDllLock;
    std::condition_variable FDllIdle;
    std::unique_ptr<TDevDll> FDll;
    TDevDll* FGate = nullptr;   // the binding other threads may call while not closing; null when none
    bool FDllClosing = false;
    int FDllUsers = 0;

    kv::Event FWake{true, false};
    std::atomic<bool> FReceiving{false};
    std::atomic<bool> FTalking{false};
    std::atomic<bool> FRelay{false};
    std::atomic<int> FNoFrame{0};
    std::atomic<int64_t> FConnectSec{0};
    std::atomic<int> FLastPTZ{-1};
    std::mutex FPTZLock;   // PTZ requests of this device, one at a time
    std::atomic<bool> FGotFrame{false};
    std::atomic<bool> FAwaitFirstFrame{false};   // a format came, its first frame not yet
    // Decoded H.264 comes as planes when the plug-in offers them, else as its 24-bit picture;
    // JPEG pictures are decoded here from the compressed frame, the plug-in's decoding off.
    std::atomic<bool> FPlanes{false};
    std::atomic<bool> FRecordNotice{false};   // the plug-in's alarm 10001 is its recording notice
    std::atomic<bool> FJpegStream{false};     // the last compressed frame was a JPEG picture
    std::atomic<bool> FPluginDecodes{false};  // what the plug-in was last told (dev_StartDec)

    std::mutex FStatLock;
    uint64_t FStatTime = 0;
    int FStatFrames = 0;
    uint64_t FStatBytes = 0;
    int FRawIndex = 0;
    int FAudioIndex = 0;
    int FFrameCounter = 0;

    std::atomic<bool> FRecording[2] = {false, false};   // a slot asked to record and not stopped
    struct TRecNotice {
        int Slot;
        int Error;
        std::string FileName;
    };
    std::mutex FNoticeLock;
    std::vector<TRecNotice> FNotices;   // from the plug-in's frame thread to this thread's loop
    std::string FPendingRec[2];   // under FDllLock
    std::string FPendingDevName;
    bool FPendingTurn = false;
};
