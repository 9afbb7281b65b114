// The sound of one video cell or player: an output and the format of its next opening.
#pragma once

#include <memory>

#include "media/acm_wave_out.h"

class TAudioShow {
public:
    TAudioShow();
    ~TAudioShow();
    TAudioShow(const TAudioShow&) = delete;
    TAudioShow& operator=(const TAudioShow&) = delete;

    bool SetFormat(const WAVEFORMATEX& format);  // 18 bytes copied; True
    WAVEFORMATEX GetFormat() const { return format_; }
    bool Open();                                  // close, then open with the stored format
    void Close();
    void Play(const void* data, size_t length);
    bool IsOpen() const;
    TACMWaveOut& Output() { return *out_; }

private:
    std::unique_ptr<TACMWaveOut> out_;
    WAVEFORMATEX format_{};
};
