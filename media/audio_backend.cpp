/*
 * Keeps a fixed ring of PCM blocks for each output stream, and the choice of sound backend for the
 * whole program. Push copies a block into the slot after the last used one. The device side
 * empties the ring in one of two ways. Drain offers bytes through a callback and remembers how far
 * into the head block it got when the device takes only part. PopBlock removes whole blocks. Each
 * queue has its own mutex; a second mutex guards the shared backend pointer, which is created on
 * first use.
 */
#include "media/audio_backend.h"

#include <algorithm>
#include <cstring>

namespace kv {

std::shared_ptr<AudioBackend> MakeQtAudioBackend();  // qt_audio_backend.cpp

bool AudioBlockQueue::Push(const void* data, size_t len) {
    if (!data || len == 0) return false;
    std::lock_guard<std::mutex> lk(lock_);
    if (count_ >= kSlots) return false;
    // The first free slot follows the used ones: with head 19 and count 3 it is (19 + 3) % 21 = 1.
    // assign reuses that slot's capacity.
    std::vector<uint8_t>& slot = slots_[(head_ + count_) % kSlots];
    slot.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    ++count_;
    return true;
}

size_t AudioBlockQueue::Drain(const std::function<size_t(const uint8_t*, size_t)>& write) {
    std::lock_guard<std::mutex> lk(lock_);
    size_t total = 0;
    while (count_ > 0) {
        std::vector<uint8_t>& slot = slots_[head_];
        const size_t left = slot.size() - offset_;
        // The min keeps offset_ inside the block even if write reports more bytes than it was
        // offered.
        const size_t took = std::min(left, write(slot.data() + offset_, left));
        total += took;
        offset_ += took;
        // When the device took only part of the block, offset_ marks where the next Drain resumes,
        // and the block keeps its slot.
        if (offset_ < slot.size()) break;
        offset_ = 0;
        head_ = (head_ + 1) % kSlots;
        --count_;
    }
    return total;
}

bool AudioBlockQueue::PopBlock(std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> lk(lock_);
    if (count_ == 0) return false;
    std::vector<uint8_t>& slot = slots_[head_];
    // A head block that was partly drained yields only its untaken bytes; with a null out the
    // block is simply discarded.
    if (out) out->assign(slot.begin() + static_cast<std::ptrdiff_t>(offset_), slot.end());
    offset_ = 0;
    head_ = (head_ + 1) % kSlots;
    --count_;
    return true;
}

void AudioBlockQueue::Clear() {
    std::lock_guard<std::mutex> lk(lock_);
    // Swapping with an empty vector frees each slot's memory, which Push otherwise reuses.
    for (auto& s : slots_) std::vector<uint8_t>().swap(s);
    head_ = count_ = offset_ = 0;
}

size_t AudioBlockQueue::Count() const {
    std::lock_guard<std::mutex> lk(lock_);
    return count_;
}

namespace {
std::mutex gBackendLock;
std::shared_ptr<AudioBackend> gBackend;
}  // namespace

AudioBackend& CurrentAudioBackend() {
    std::lock_guard<std::mutex> lk(gBackendLock);
    // Runs on first use and again after SetAudioBackend(nullptr). A later SetAudioBackend may
    // release the object that a returned reference names.
    if (!gBackend) gBackend = MakeQtAudioBackend();
    return *gBackend;
}

void SetAudioBackend(std::shared_ptr<AudioBackend> backend) {
    std::lock_guard<std::mutex> lk(gBackendLock);
    gBackend = std::move(backend);
}

bool IsPlayablePcm(const WAVEFORMATEX& f) {
    const uint16_t tag = f.wFormatTag, ch = f.nChannels, bits = f.wBitsPerSample;
    const uint32_t rate = f.nSamplesPerSec;
    return tag == 1 && ch >= 1 && ch <= 8 && (bits == 8 || bits == 16 || bits == 32) && rate >= 100 &&
           rate <= 384000;
}

}  // namespace kv
