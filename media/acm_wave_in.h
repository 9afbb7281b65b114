// Records the microphone in fixed-size blocks for talk-back. OnData runs on the thread that
// opened the capture (it must have a Qt event loop), with blocks of exactly the buffer size.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/audio_backend.h"

using TOnData = std::function<void(const void* data, int size)>;

class TACMWaveIn {
public:
    TACMWaveIn();
    ~TACMWaveIn();
    TACMWaveIn(const TACMWaveIn&) = delete;  // deliveries are bound to this object
    TACMWaveIn& operator=(const TACMWaveIn&) = delete;

    // Format tags: 1 PCM (8 or 16 bits), 7 G.711 mu-law, 6 G.711 A-law; others answer False.
    bool Open(const WAVEFORMATEX* format, int deviceId = -1);
    void Close();
    bool IsOpen() const;

    TOnData OnData;
    int GetBufferSize() const { return bufferSize_; }
    void SetBufferSize(int size) { bufferSize_ = size > 0 ? size : bufferSize_; }

private:
    struct Shared;
    void Deliver();
    int bufferSize_ = 1024;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<kv::AudioInputStream> stream_;
    std::unique_ptr<QObject> receiver_;  // lives on the opening thread; delivery is queued to it
};
