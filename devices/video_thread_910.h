#pragma once
// Type 910: the stream thread and its driver over the "910/mpeg4zy.so" library. The library's
// connection objects are made and freed on the UI thread (WM_DLL910_CREATE / WM_DLL910_RELEASE to
// the main window); the driver waits in the send meanwhile. The library decodes the pictures and
// measures the rates itself; talk never opens (its format is empty).

#include <atomic>
#include <memory>
#include <string>

#include "devices/dev_dll_910.h"
#include "devices/video_thread_outside_lib.h"

class TVideoThread_910;

class TVideoThread_910Video : public TOutsideDriver {
public:
    explicit TVideoThread_910Video(const std::shared_ptr<TVideoThread_910>& Owner);
    ~TVideoThread_910Video() override;

    // Calls of other threads on the session; "not supported" while there is none.
    int PTZ(int Command, int Param);
    int StartAudio();
    int StopAudio();
    void SetDecode(bool Enable);
    bool Rates(double& Fps, double& KBps);

protected:
    void Execute() override;
    void ClearCallbacks() override;
    int LibPutDevName(const std::string& Name) override;
    int LibStartRec(int Slot, const std::string& FileName, bool TurnImage) override;
    int LibStopRec(int Slot) override;

private:
    TDevDll_910 FDll;
    TDevHandle FHandle = nullptr;   // set and cleared on this thread, read under FSessionLock
    std::string FID, FAddress, FUser, FPassword;
    int FPort, FDataPort, FCtrlPort, FAlarmPort;
    double FRate;
    bool FDecode;
};

class TVideoThread_910 : public TVideoThread_OutsideLib {
public:
    TVideoThread_910(const std::string& Host, const std::string& User, const std::string& Password,
                     bool CreateSuspended);
    ~TVideoThread_910() override;

    int GetVideoCodec() override { return 6; }
    void SetDecode(bool Enable) override;
    bool TalkOpen() override;
    void TalkClose() override;
    void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) override;
    bool IsTalking() override { return false; }
    int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
            int Delay) override;

protected:
    std::shared_ptr<TOutsideDriver> MakeDriver() override;
    bool LibRates(double& Fps, double& KBps) override;

private:
    std::shared_ptr<TVideoThread_910Video> Driver910();
};
