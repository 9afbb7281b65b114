// The sound devices behind the audio classes: Qt Multimedia in the program, a fake in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/media_types.h"

namespace kv {

// The queued PCM blocks of one output: at most kSlots blocks wait; a block's slot is free again
// once the device has taken all of it. Thread-safe; slot memory is kept for reuse.
class AudioBlockQueue {
public:
    static constexpr size_t kSlots = 21;

    // Copies the block; false (dropped) when every slot is in use or the block is empty.
    bool Push(const void* data, size_t len);
    // Hands the waiting bytes in order to write(ptr, len), which answers how many it took;
    // stops when it takes less than offered. Answers the bytes taken.
    size_t Drain(const std::function<size_t(const uint8_t*, size_t)>& write);
    // Takes the oldest whole block (fake devices completing one block). False when none.
    bool PopBlock(std::vector<uint8_t>* out);
    void Clear();
    size_t Count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::vector<uint8_t>> slots_ = std::vector<std::vector<uint8_t>>(kSlots);
    size_t head_ = 0, count_ = 0, offset_ = 0;  // ring of used slots; bytes of the head already taken
};

// One open output stream of a backend; closing is destroying it.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    // New blocks wait in the queue (any thread).
    virtual void Wake() = 0;
};

// One open capture stream; destroying it stops capture and no callback runs after that.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // nullptr when there is no device or it refuses the format.
    virtual std::unique_ptr<AudioOutputStream> OpenOutput(const WAVEFORMATEX& format,
                                                          std::shared_ptr<AudioBlockQueue> queue) = 0;
    // Captures 16-bit PCM at the format's rate and channels; onPcm runs on the backend's thread.
    virtual std::unique_ptr<AudioInputStream> OpenInput(const WAVEFORMATEX& format, int deviceId,
                                                        std::function<void(const uint8_t*, size_t)> onPcm) = 0;
};

// The backend every audio class uses. Until one is set, the Qt Multimedia backend is created on
// first use. Tests set a fake before opening anything.
AudioBackend& CurrentAudioBackend();
void SetAudioBackend(std::shared_ptr<AudioBackend> backend);  // nullptr: back to the Qt backend

// PCM formats a sound device can take: tag 1, 8/16/32 bits, 1..8 channels, a rate.
bool IsPlayablePcm(const WAVEFORMATEX& f);

}  // namespace kv
