/*
 * Wraps one TACMWaveOut, forwarding play and close calls to it, and keeps the format that Open
 * reopens it with; SetFormat alone leaves an open output unchanged.
 */
#include "media/audio_show.h"

TAudioShow::TAudioShow() : out_(std::make_unique<TACMWaveOut>()) {}

TAudioShow::~TAudioShow() { out_->Close(); }

bool TAudioShow::SetFormat(const WAVEFORMATEX& format) {
    format_ = format;
    return true;
}

bool TAudioShow::Open() {
    out_->Close();
    return out_->Open(&format_);
}

void TAudioShow::Close() { out_->Close(); }

void TAudioShow::Play(const void* data, size_t length) { out_->Play(data, length); }

bool TAudioShow::IsOpen() const { return out_->IsOpen(); }
