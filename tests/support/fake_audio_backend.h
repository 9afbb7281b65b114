// A sound device for tests: outputs complete blocks when told, inputs are fed by hand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/audio_backend.h"

namespace kv {

class FakeAudioBackend : public AudioBackend, public std::enable_shared_from_this<FakeAudioBackend> {
public:
    std::unique_ptr<AudioOutputStream> OpenOutput(const WAVEFORMATEX& format,
                                                  std::shared_ptr<AudioBlockQueue> queue) override;
    std::unique_ptr<AudioInputStream> OpenInput(const WAVEFORMATEX& format, int deviceId,
                                                std::function<void(const uint8_t*, size_t)> onPcm) override;

    // No device: every open answers nullptr.
    void SetAvailable(bool available);
    // Completes up to n blocks of the newest open output; answers how many completed.
    size_t CompleteBlocks(size_t n);
    // Bytes every output has played so far, in order.
    std::vector<uint8_t> Played() const;
    int OpenOutputs() const;
    int OpenInputs() const;
    WAVEFORMATEX LastOutputFormat() const;
    // Delivers captured 16-bit PCM to every open input, on the calling thread.
    void Feed(const std::vector<int16_t>& pcm);

private:
    friend class FakeOut;
    friend class FakeIn;
    mutable std::mutex lock_;
    bool available_ = true;
    std::vector<std::weak_ptr<AudioBlockQueue>> outputs_;
    std::vector<std::shared_ptr<std::function<void(const uint8_t*, size_t)>>> inputs_;
    std::vector<uint8_t> played_;
    int openOutputs_ = 0, openInputs_ = 0;
    WAVEFORMATEX lastFormat_{};
};

}  // namespace kv
