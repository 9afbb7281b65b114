#pragma once
// Talk-back: the microphone goes to one device at a time. Capture runs in blocks of the device's
// talk block size and each block goes to the device's stream thread, which encodes and sends it.
// UI thread only (capture delivers on the thread that opened it).

#include <memory>

class TACMWaveIn;
class TRemote_Dev_Base;
class TVideoThread_Base;

class TToAudio_638 {
public:
    TToAudio_638();
    ~TToAudio_638();   // stops talking first
    TToAudio_638(const TToAudio_638&) = delete;
    TToAudio_638& operator=(const TToAudio_638&) = delete;

    // False without a device, without a stream thread, or for the device already talked to.
    bool StartTalk(TRemote_Dev_Base* Device);
    bool StopTalk();
    bool IsTalking();
    // The last start found no microphone to open (the device is still taken).
    bool NoMicrophone() const { return FNoMicrophone; }
    TRemote_Dev_Base* GetDevice() const { return FDevice; }
    // Blocks sent to the device so far.
    uint64_t BlocksSent() const { return FBlocks; }

private:
    bool OpenTalk();
    void WaveInData(const void* Data, int Len);

    TRemote_Dev_Base* FDevice = nullptr;
    std::weak_ptr<TRemote_Dev_Base> FDeviceRef;
    std::weak_ptr<TVideoThread_Base> FThread;   // the thread talk was opened on
    std::unique_ptr<TACMWaveIn> FWaveIn;
    bool FTalking = false;
    bool FNoMicrophone = false;
    uint64_t FBlocks = 0;
};
