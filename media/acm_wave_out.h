// Plays queued PCM blocks on the default sound output.
#pragma once

#include <memory>
#include <mutex>

#include "media/audio_backend.h"

class TACMWaveOut {
public:
    TACMWaveOut();
    ~TACMWaveOut();                  // closes first
    TACMWaveOut(const TACMWaveOut&) = delete;
    TACMWaveOut& operator=(const TACMWaveOut&) = delete;

    // False for a null format, when already open, or when no device takes the format.
    bool Open(const WAVEFORMATEX* format);
    // Queues a copy of one block (any thread); dropped when closed or every slot is in use.
    void Play(const void* data, size_t length);
    void Close();
    bool IsOpen() const;
    size_t QueuedBlocks() const;

private:
    mutable std::mutex lock_;        // guards the stream against Play from device threads
    std::shared_ptr<kv::AudioBlockQueue> queue_;
    std::unique_ptr<kv::AudioOutputStream> stream_;
    WAVEFORMATEX format_{};
};
