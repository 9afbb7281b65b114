/*
 * Captures 16-bit PCM from the audio backend and encodes it to the opened format: mu-law, A-law,
 * or PCM with 8 or 16 bits. The encoded bytes collect until they fill whole blocks of the buffer
 * size. The capture callback runs on the backend's thread and does its work under Shared's lock.
 * Each whole block is queued in ready and handed to OnData by Deliver on the opening thread,
 * through a call posted to receiver_ when the callback runs on another thread.
 */
#include "media/acm_wave_in.h"

#include "codec/audio_codec.h"
#include "platform/qt/post_call.h"

#include <QCoreApplication>
#include <QThread>

#include <deque>

// Owned jointly by the object and the capture callback, so the callback's buffers outlive a Close
// that races with it.
struct TACMWaveIn::Shared {
    std::mutex lock;
    uint16_t tag = 1;
    uint16_t bits = 16;
    size_t blockSize = 1024;
    std::vector<uint8_t> pending;            // encoded bytes not yet a whole block
    std::deque<std::vector<uint8_t>> ready;  // whole blocks waiting for the opening thread
};

TACMWaveIn::TACMWaveIn() = default;

TACMWaveIn::~TACMWaveIn() { Close(); }

bool TACMWaveIn::Open(const WAVEFORMATEX* format, int deviceId) {
    if (!format || stream_) return false;
    const uint16_t tag = format->wFormatTag;
    const uint16_t bits = format->wBitsPerSample;
    if (tag != 1 && tag != 6 && tag != 7) return false;
    if (tag == 1 && bits != 8 && bits != 16) return false;
    if (format->nChannels == 0 || format->nSamplesPerSec == 0) return false;
    if (!QCoreApplication::instance()) return false;

    auto shared = std::make_shared<Shared>();
    shared->tag = tag;
    shared->bits = bits;
    // The block size is fixed when the capture opens; a later SetBufferSize takes effect only at
    // the next Open.
    shared->blockSize = static_cast<size_t>(bufferSize_);
    shared->pending.reserve(shared->blockSize * 2);
    auto receiver = std::make_unique<QObject>();  // belongs to the opening thread
    QObject* target = receiver.get();

    auto onPcm = [shared, target, this](const uint8_t* data, size_t len) {
        bool post = false;
        {
            std::lock_guard<std::mutex> lk(shared->lock);
            // Input is read as little-endian signed 16-bit samples; an odd last byte is ignored.
            const size_t samples = len / 2;
            for (size_t i = 0; i < samples; ++i) {
                const int16_t s = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
                switch (shared->tag) {
                    case 7: shared->pending.push_back(kv::LinearToULaw(s)); break;
                    case 6: shared->pending.push_back(kv::LinearToALaw(s)); break;
                    default:
                        if (shared->bits == 8) {
                            // This maps the sample range onto unsigned 8 bits: -32768 gives 0, 0
                            // gives 128 and 32767 gives 255.
                            shared->pending.push_back(static_cast<uint8_t>((s >> 8) + 128));
                        } else {
                            shared->pending.push_back(static_cast<uint8_t>(s & 0xFF));
                            shared->pending.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
                        }
                }
            }
            size_t at = 0;
            // The loop cuts every whole block first and then erases them in one step. With a
            // 1024-byte block and 2500 pending bytes, it queues two blocks and keeps 452.
            while (shared->pending.size() - at >= shared->blockSize) {
                shared->ready.emplace_back(shared->pending.begin() + static_cast<std::ptrdiff_t>(at),
                                           shared->pending.begin() + static_cast<std::ptrdiff_t>(at + shared->blockSize));
                at += shared->blockSize;
                post = true;
            }
            shared->pending.erase(shared->pending.begin(), shared->pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (post) {
            if (QThread::currentThread() == target->thread())
                Deliver();
            else
                kv::PostCall(target, [this] { Deliver(); });
        }
    };

    std::unique_ptr<kv::AudioInputStream> stream;
    try {
        stream = kv::CurrentAudioBackend().OpenInput(*format, deviceId, onPcm);
    } catch (...) {
        stream.reset();
    }
    if (!stream) return false;
    // The members are set only after the stream opened, so a failed Open leaves the object closed.
    shared_ = std::move(shared);
    receiver_ = std::move(receiver);
    stream_ = std::move(stream);
    return true;
}

void TACMWaveIn::Deliver() {
    std::shared_ptr<Shared> shared = shared_;
    if (!shared) return;
    for (;;) {
        std::vector<uint8_t> block;
        {
            std::lock_guard<std::mutex> lk(shared->lock);
            if (shared->ready.empty()) return;
            block = std::move(shared->ready.front());
            shared->ready.pop_front();
        }
        if (OnData) OnData(block.data(), static_cast<int>(block.size()));
        // Stops at once if OnData closed the capture; any blocks still queued go with the shared
        // state.
        if (!stream_) return;  // the handler closed the capture
    }
}

void TACMWaveIn::Close() {
    if (!stream_) return;
    stream_.reset();    // no capture callback runs after this
    receiver_.reset();  // queued deliveries die with it; the partial block is dropped
    shared_.reset();
}

bool TACMWaveIn::IsOpen() const { return stream_ != nullptr; }
