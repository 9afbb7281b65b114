/*
 * Sends microphone audio to one device's stream thread. The UI thread handles capture: StartTalk
 * and OpenTalk ask the stream thread for its talk format and open capture with it. WaveInData
 * copies each block into a command on a shared TLink queue. A detached worker drains that queue in
 * order and does the open, send and close calls that may wait on the camera. The worker holds its
 * own shared_ptr to the link, so the queue outlives this object until the worker ends.
 */
#include "device_dialogs/to_audio_638.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/acm_wave_in.h"
#include "platform/thread.h"

// What the UI thread hands the worker, and what the worker reports back.
struct TToAudio_638::TLink {
    // Open and Close carry the stream thread only; Data also owns a copy of one captured block.
    struct Cmd {
        enum Kind { Open, Data, Close } What;
        std::weak_ptr<TVideoThread_Base> Thread;
        std::vector<uint8_t> Bytes;
    };
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<Cmd> Queue;   // under Lock
    size_t Blocks = 0;       // data commands in Queue, under Lock
    bool Quit = false;       // under Lock
    std::atomic<bool> Talking{false};
    std::atomic<uint64_t> Sent{0};

    void Push(Cmd C) {
        {
            std::lock_guard<std::mutex> g(Lock);
            // With 32 data blocks queued, a 33rd first erases the oldest Data entry, so Blocks
            // stays at 32. Open and Close entries are never dropped.
            if (C.What == Cmd::Data) {
                // A camera slower than the microphone loses the oldest sound, never the order of
                // opening and closing.
                if (Blocks >= kMaxQueuedBlocks)
                    for (auto it = Queue.begin(); it != Queue.end(); ++it)
                        if (it->What == Cmd::Data) {
                            Queue.erase(it);
                            --Blocks;
                            break;
                        }
                ++Blocks;
            }
            Queue.push_back(std::move(C));
        }
        Wake.notify_one();
    }

    // The worker: one command at a time, in order, each waiting on the camera as long as it must.
    void Run(kv::Thread& Self) {
        std::weak_ptr<TVideoThread_Base> opened;
        for (;;) {
            Cmd c;
            {
                std::unique_lock<std::mutex> g(Lock);
                while (Queue.empty() && !Quit && !Self.Terminated()) Wake.wait_for(g, std::chrono::milliseconds(100));
                // Quit only ends the wait while the queue is empty, so commands queued before
                // quitting, such as the destructor's Close, still run.
                if (Queue.empty()) break;   // quit or program end with nothing left to close
                c = std::move(Queue.front());
                Queue.pop_front();
                if (c.What == Cmd::Data) --Blocks;
            }
            auto t = c.Thread.lock();
            switch (c.What) {
                case Cmd::Open:
                    if (t) t->TalkOpen();
                    opened = c.Thread;
                    break;
                case Cmd::Data:
                    if (!t) break;
                    // A reconnect makes a new stream thread: talk is opened again on it.
                    if (opened.lock() != t) {
                        t->TalkOpen();
                        opened = t;
                    }
                    t->SendTalkData(c.Bytes.data(), static_cast<int>(c.Bytes.size()));
                    Sent.fetch_add(1);
                    break;
                case Cmd::Close:
                    if (t) t->TalkClose();
                    // Closes the thread the worker opened as well, when it differs from the one
                    // named in the command.
                    if (auto o = opened.lock(); o && o != t) o->TalkClose();
                    opened.reset();
                    break;
            }
            // Recomputed after each command; a Close or an expired thread leaves it false.
            Talking = t && c.What != Cmd::Close && t->IsTalking();
        }
        Talking = false;
    }
};

TToAudio_638::TToAudio_638() : FLink(std::make_shared<TLink>()) {
    std::shared_ptr<TLink> link = FLink;
    // If the worker cannot start, FLink is dropped: OpenTalk then fails, and BlocksSent and
    // IsTalking report 0 and false.
    if (!kv::RunDetached("talk-back", [link](kv::Thread& self) { link->Run(self); })) FLink.reset();
}

TToAudio_638::~TToAudio_638() {
    StopTalk();
    if (FLink) {
        {
            std::lock_guard<std::mutex> g(FLink->Lock);
            FLink->Quit = true;
        }
        FLink->Wake.notify_one();
    }
}

uint64_t TToAudio_638::BlocksSent() const { return FLink ? FLink->Sent.load() : 0; }

bool TToAudio_638::StartTalk(TRemote_Dev_Base* Device) {
    // A null device, a device without a stream thread, or the device already in use are refused
    // before the current talk is stopped.
    if (!Device || !Device->GetThread() || Device == FDevice) return false;
    StopTalk();
    FDevice = Device;
    FDeviceRef = Device->weak_from_this();
    OpenTalk();
    return true;
}

bool TToAudio_638::OpenTalk() {
    auto dev = FDeviceRef.lock();
    if (!dev || !dev->IsConnected() || !FLink) return false;
    auto thread = dev->GetThread();
    if (!thread) return false;
    int block = 0;
    WAVEFORMATEX fmt{};
    thread->GetTalkFormat(block, fmt);
    // A zero sample rate or block size means the thread offers no talk format.
    if (fmt.nSamplesPerSec == 0 || block <= 0) return false;
    if (!FWaveIn) FWaveIn = std::make_unique<TACMWaveIn>();
    FWaveIn->Close();
    FWaveIn->SetBufferSize(block);
    FWaveIn->OnData = [this](const void* Data, int Len) { WaveInData(Data, Len); };
    fmt.cbSize = 0;
    if (!FWaveIn->Open(&fmt)) {
        // On failure FDevice stays set while no Open is queued; StopTalk still clears both.
        FNoMicrophone = true;
        return false;
    }
    FLink->Push({TLink::Cmd::Open, thread, {}});
    return true;
}

bool TToAudio_638::StopTalk() {
    if (FWaveIn) {
        FWaveIn->Close();
        FWaveIn.reset();
    }
    // Every thread talk may have reached: the device's current one, and whatever the worker opened.
    if (FLink && FDevice) {
        auto dev = FDeviceRef.lock();
        // The device's current thread, or null if the device is gone; the worker closes whatever
        // it opened either way.
        FLink->Push({TLink::Cmd::Close, dev ? dev->GetThread() : nullptr, {}});
    }
    FDevice = nullptr;
    FDeviceRef.reset();
    FNoMicrophone = false;
    return true;
}

void TToAudio_638::WaveInData(const void* Data, int Len) {
    auto dev = FDeviceRef.lock();
    auto thread = dev ? dev->GetThread() : nullptr;
    if (!thread || !FLink || !Data || Len <= 0) return;
    const auto* p = static_cast<const uint8_t*>(Data);
    // The block is copied, so the queued command keeps its bytes after this call returns.
    FLink->Push({TLink::Cmd::Data, thread, std::vector<uint8_t>(p, p + Len)});
}

bool TToAudio_638::IsTalking() {
    auto dev = FDeviceRef.lock();
    // The worker's flag counts only while the device is still alive with a stream thread.
    return dev && dev->GetThread() && FLink && FLink->Talking.load();
}
