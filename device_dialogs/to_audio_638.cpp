#include "device_dialogs/to_audio_638.h"

#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/acm_wave_in.h"

TToAudio_638::TToAudio_638() = default;

TToAudio_638::~TToAudio_638() { StopTalk(); }

bool TToAudio_638::StartTalk(TRemote_Dev_Base* Device) {
    if (!Device || !Device->GetThread() || Device == FDevice) return false;
    StopTalk();
    FDevice = Device;
    FDeviceRef = Device->weak_from_this();
    FTalking = OpenTalk();
    return true;
}

bool TToAudio_638::OpenTalk() {
    auto dev = FDeviceRef.lock();
    if (!dev || !dev->IsConnected()) return false;
    auto thread = dev->GetThread();
    if (!thread) return false;
    int block = 0;
    WAVEFORMATEX fmt{};
    thread->GetTalkFormat(block, fmt);
    if (fmt.nSamplesPerSec == 0 || block <= 0) return false;
    if (!FWaveIn) FWaveIn = std::make_unique<TACMWaveIn>();
    FWaveIn->Close();
    FWaveIn->SetBufferSize(block);
    FWaveIn->OnData = [this](const void* Data, int Len) { WaveInData(Data, Len); };
    fmt.cbSize = 0;
    if (!FWaveIn->Open(&fmt)) {
        FNoMicrophone = true;
        return false;
    }
    thread->TalkOpen();
    FThread = thread;
    return true;
}

bool TToAudio_638::StopTalk() {
    if (FWaveIn) {
        FWaveIn->Close();
        FWaveIn.reset();
    }
    if (auto t = FThread.lock()) t->TalkClose();
    FThread.reset();
    FDevice = nullptr;
    FDeviceRef.reset();
    FTalking = false;
    FNoMicrophone = false;
    return true;
}

void TToAudio_638::WaveInData(const void* Data, int Len) {
    auto dev = FDeviceRef.lock();
    auto thread = dev ? dev->GetThread() : nullptr;
    if (!thread) return;
    // A reconnect makes a new stream thread: talk is opened again on it.
    if (!FTalking || FThread.lock() != thread) {
        thread->TalkOpen();
        FThread = thread;
        FTalking = true;
    }
    thread->SendTalkData(static_cast<const uint8_t*>(Data), Len);
    ++FBlocks;
}

bool TToAudio_638::IsTalking() {
    auto dev = FDeviceRef.lock();
    auto thread = dev ? dev->GetThread() : nullptr;
    return thread && thread->IsTalking();
}
