#pragma once
// Talk-back: the microphone goes to one device at a time. Capture runs in blocks of the device's
// talk block size and each block goes to the device's stream thread, which encodes and sends it.
// Capture delivers on the UI thread, which only queues: opening, feeding and closing the camera's
// talk channel wait on the camera, so a worker of this object's own does them in order.

#include <cstdint>
#include <memory>

class TACMWaveIn;
class TRemote_Dev_Base;
class TVideoThread_Base;

class TToAudio_638 {
public:
    TToAudio_638();
    ~TToAudio_638();   // stops talking first; the worker ends on its own once the camera lets go
    TToAudio_638(const TToAudio_638&) = delete;
    TToAudio_638& operator=(const TToAudio_638&) = delete;

    // False without a device, without a stream thread, or for the device already talked to.
    bool StartTalk(TRemote_Dev_Base* Device);
    bool StopTalk();
    // The camera's talk channel is open (as the worker last found it).
    bool IsTalking();
    // The last start found no microphone to open (the device is still taken).
    bool NoMicrophone() const { return FNoMicrophone; }
    TRemote_Dev_Base* GetDevice() const { return FDevice; }
    // Blocks handed to the device's stream thread so far.
    uint64_t BlocksSent() const;
    // Blocks waiting for the worker at most; older ones are dropped when the camera is slower.
    static constexpr size_t kMaxQueuedBlocks = 32;

    struct TLink;

private:
    bool OpenTalk();
    void WaveInData(const void* Data, int Len);

    TRemote_Dev_Base* FDevice = nullptr;
    std::weak_ptr<TRemote_Dev_Base> FDeviceRef;
    std::unique_ptr<TACMWaveIn> FWaveIn;
    std::shared_ptr<TLink> FLink;   // shared with the worker
    bool FNoMicrophone = false;
};
