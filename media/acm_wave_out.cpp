/*
 * Plays audio blocks through a queue shared with the backend's output stream. Play may come from
 * any thread; lock_ orders it against Open and Close, and a successful Push wakes the stream.
 */
#include "media/acm_wave_out.h"

TACMWaveOut::TACMWaveOut() = default;

TACMWaveOut::~TACMWaveOut() { Close(); }

bool TACMWaveOut::Open(const WAVEFORMATEX* format) {
    if (!format) return false;
    std::lock_guard<std::mutex> lk(lock_);
    if (stream_) return false;
    // Only the fixed head of the caller's format is copied and handed to the backend.
    WAVEFORMATEX f = *format;  // the fixed 18-byte head only; what follows is not ours to read
    auto queue = std::make_shared<kv::AudioBlockQueue>();
    std::unique_ptr<kv::AudioOutputStream> stream;
    try {
        stream = kv::CurrentAudioBackend().OpenOutput(f, queue);
    } catch (...) {
        stream.reset();
    }
    if (!stream) return false;
    format_ = f;
    queue_ = std::move(queue);
    stream_ = std::move(stream);
    return true;
}

void TACMWaveOut::Play(const void* data, size_t length) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!stream_ || !queue_) return;
    // The stream is woken only when the queue took the block.
    if (queue_->Push(data, length)) stream_->Wake();
}

void TACMWaveOut::Close() {
    std::unique_ptr<kv::AudioOutputStream> stream;
    std::shared_ptr<kv::AudioBlockQueue> queue;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stream = std::move(stream_);
        queue = std::move(queue_);
        format_ = {};
    }
    stream.reset();  // outside the lock: the device thread may be writing the queue right now
    // The queue is cleared only after the stream is gone, so no device thread still reads it.
    if (queue) queue->Clear();
}

bool TACMWaveOut::IsOpen() const {
    std::lock_guard<std::mutex> lk(lock_);
    return stream_ != nullptr;
}

size_t TACMWaveOut::QueuedBlocks() const {
    std::lock_guard<std::mutex> lk(lock_);
    return queue_ ? queue_->Count() : 0;
}
