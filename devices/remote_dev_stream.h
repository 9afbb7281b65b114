#pragma once
// What the two device classes with a stream thread of their own (TRemote_Dev_638, TRemote_Dev_IPx)
// share: the thread's life cycle (made on demand, installed unless a stop came in meanwhile, torn
// down through its handler gate), the handlers every stream thread raises, the frame rate by
// demand, and the settings both keep (frame rate, preferred proxies).

#include <memory>
#include <mutex>
#include <string>

#include "devices/remote_dev_base.h"

class TRemote_Dev_Stream : public TRemote_Dev_Base {
public:
    double GetFrameRate() override;
    double GetDataRate() override;
    std::shared_ptr<TVideoThread_Base> GetThread() override;
    void RequireStream() override;
    bool IsStreamNeeded() override;
    int PTZCommand(int Command, int Speed, int Param, uint8_t Flag, int Delay) override;
    void Tick(int IntervalMs) override;

    double GetVRate() const { return FVRate; }
    void SetVRate(double Rate) { FVRate = Rate; }
    std::string GetP2pProxys() const { return FP2pProxys; }
    void SetP2pProxys(const std::string& Text) { FP2pProxys = Text; }

protected:
    TRemote_Dev_Stream(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini, const TDevRow* Row);

    // Makes the thread when there is none (and the device is not stopping); resumes it otherwise.
    virtual void StartThread() = 0;
    void FreeThread();
    // True while no thread is to be made: one exists (it is resumed) or the device is stopping.
    bool ThreadExistsOrStopping();
    // Hands a new thread the handlers every family raises and the stream to show (main or sub).
    void SetCommonHandlers(TVideoThread_Base& Thread);
    // Makes a new thread the device's, resumes it and connects; a stop or another start that came
    // in while it was being made discards it instead.
    void InstallThread(std::shared_ptr<TVideoThread_Base> Thread);
    // Held while the device stops: no thread is made meanwhile.
    class TStopping {
    public:
        explicit TStopping(TRemote_Dev_Stream& Dev);
        ~TStopping();
        TStopping(const TStopping&) = delete;
        TStopping& operator=(const TStopping&) = delete;

    private:
        TRemote_Dev_Stream& FDev;
    };
    // Recording, taking alarm pictures or watched: the stream runs at the full rate.
    virtual bool IsStreamBusy() = 0;
    // The rate the thread is asked for when the rate follows demand.
    void PaceThread(TVideoThread_Base& Thread);
    // A new picture size restarts the device without a stop: OnStart is raised again.
    void RestartForNewFormat(bool ClearErrors);

    // Stream-thread handlers (stream or plug-in threads).
    virtual bool OnVideoFrame(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len) = 0;
    virtual void OnAudioBlock(int Index, const uint8_t* Data, int Len) = 0;
    void OnStatusText(const std::string& Text);
    virtual bool OnFormat(TVideoThread_Base* Sender, const BITMAPINFOHEADER& Header, const WAVEFORMATEX& Audio) = 0;
    virtual void OnThreadEnd() = 0;
    virtual void OnStreamError(int Bits) { SetDevError(Bits); }

    std::string FP2pProxys;
    double FVRate = 30.0;
    std::mutex FThreadLock;                      // leaf: guards the FThread pointer only
    std::shared_ptr<TVideoThread_Base> FThread;
    int FStopping = 0;                           // under FThreadLock: stops running; no thread is made meanwhile
};
