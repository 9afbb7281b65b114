/*
 * A test sound device. Each output keeps only a weak reference to its block queue, and blocks move
 * into one played buffer only when CompleteBlocks is called. Each input keeps a shared callback
 * that Feed calls with PCM given by hand. The stream objects hold the backend by shared_ptr, so
 * the backend outlives them, and their destructors undo the open counts under its lock. OpenOutput
 * and OpenInput call shared_from_this, so the backend must already be owned by a shared_ptr.
 */
#include "support/fake_audio_backend.h"

namespace kv {

class FakeOut : public AudioOutputStream {
public:
    FakeOut(std::shared_ptr<FakeAudioBackend> b) : b_(std::move(b)) {}
    ~FakeOut() override {
        std::lock_guard<std::mutex> lk(b_->lock_);
        --b_->openOutputs_;
    }
    void Wake() override {}

private:
    std::shared_ptr<FakeAudioBackend> b_;
};

class FakeIn : public AudioInputStream {
public:
    FakeIn(std::shared_ptr<FakeAudioBackend> b, std::shared_ptr<std::function<void(const uint8_t*, size_t)>> cb)
        : b_(std::move(b)), cb_(std::move(cb)) {}
    ~FakeIn() override {
        std::lock_guard<std::mutex> lk(b_->lock_);
        --b_->openInputs_;
        auto& v = b_->inputs_;
        // The callback is found by pointer identity, so a stream removes only its own.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == cb_) { v.erase(it); break; }
    }

private:
    std::shared_ptr<FakeAudioBackend> b_;
    std::shared_ptr<std::function<void(const uint8_t*, size_t)>> cb_;
};

std::unique_ptr<AudioOutputStream> FakeAudioBackend::OpenOutput(const WAVEFORMATEX& format,
                                                                std::shared_ptr<AudioBlockQueue> queue) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!available_ || !IsPlayablePcm(format)) return nullptr;
    // Only a weak reference: the queue's owner keeps it alive, and this entry stays after the
    // stream closes.
    outputs_.push_back(queue);
    ++openOutputs_;
    lastFormat_ = format;
    return std::make_unique<FakeOut>(shared_from_this());
}

std::unique_ptr<AudioInputStream> FakeAudioBackend::OpenInput(const WAVEFORMATEX&, int,
                                                              std::function<void(const uint8_t*, size_t)> onPcm) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!available_) return nullptr;
    auto cb = std::make_shared<std::function<void(const uint8_t*, size_t)>>(std::move(onPcm));
    inputs_.push_back(cb);
    ++openInputs_;
    return std::make_unique<FakeIn>(shared_from_this(), cb);
}

void FakeAudioBackend::SetAvailable(bool available) {
    std::lock_guard<std::mutex> lk(lock_);
    available_ = available;
}

size_t FakeAudioBackend::CompleteBlocks(size_t n) {
    std::shared_ptr<AudioBlockQueue> q;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // Newest first, so the last queue still alive wins, whether or not its stream is still
        // open.
        for (auto it = outputs_.rbegin(); it != outputs_.rend() && !q; ++it) q = it->lock();
    }
    if (!q) return 0;
    size_t done = 0;
    std::vector<uint8_t> block;
    // The lock is not held across PopBlock, only while each block is appended to played_.
    while (done < n && q->PopBlock(&block)) {
        std::lock_guard<std::mutex> lk(lock_);
        played_.insert(played_.end(), block.begin(), block.end());
        ++done;
    }
    return done;
}

std::vector<uint8_t> FakeAudioBackend::Played() const {
    std::lock_guard<std::mutex> lk(lock_);
    return played_;
}

int FakeAudioBackend::OpenOutputs() const {
    std::lock_guard<std::mutex> lk(lock_);
    return openOutputs_;
}

int FakeAudioBackend::OpenInputs() const {
    std::lock_guard<std::mutex> lk(lock_);
    return openInputs_;
}

WAVEFORMATEX FakeAudioBackend::LastOutputFormat() const {
    std::lock_guard<std::mutex> lk(lock_);
    return lastFormat_;
}

void FakeAudioBackend::Feed(const std::vector<int16_t>& pcm) {
    std::vector<std::shared_ptr<std::function<void(const uint8_t*, size_t)>>> inputs;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // The callbacks are copied under the lock and called outside it. An input closed meanwhile
        // still gets this call, because the copy keeps its callback alive.
        inputs = inputs_;
    }
    for (auto& cb : inputs)
        (*cb)(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t));
}

}  // namespace kv
