#include "media/audio_backend.h"

#include <algorithm>
#include <cstring>

namespace kv {

std::shared_ptr<AudioBackend> MakeQtAudioBackend();  // qt_audio_backend.cpp

bool AudioBlockQueue::Push(const void* data, size_t len) {
    if (!data || len == 0) return false;
    std::lock_guard<std::mutex> lk(lock_);
    if (count_ >= kSlots) return false;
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
        const size_t took = std::min(left, write(slot.data() + offset_, left));
        total += took;
        offset_ += took;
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
    if (out) out->assign(slot.begin() + static_cast<std::ptrdiff_t>(offset_), slot.end());
    offset_ = 0;
    head_ = (head_ + 1) % kSlots;
    --count_;
    return true;
}

void AudioBlockQueue::Clear() {
    std::lock_guard<std::mutex> lk(lock_);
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

uint8_t LinearToMuLaw(int16_t sample) {
    constexpr int kBias = 0x84, kClip = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    if (s > kClip) s = kClip;
    s += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t LinearToALaw(int16_t sample) {
    int s = sample >> 3;  // 13-bit magnitude
    int mask;
    if (s >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        s = -s - 1;
    }
    static const int seg_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int seg = 0;
    while (seg < 8 && s > seg_end[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int aval = seg << 4;
    aval |= seg < 2 ? (s >> 1) & 0x0F : (s >> seg) & 0x0F;
    return static_cast<uint8_t>(aval ^ mask);
}

}  // namespace kv
