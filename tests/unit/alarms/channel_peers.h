#pragma once
// The real peers of the alarm channels, each started on 127.0.0.1 by the tests: aiosmtpd in one
// TLS mode, pyftpdlib, a modem simulator on a socat pty pair; a throw-away certificate; a fake
// sound device drained by a pump thread.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_audio_backend.h"
#include "support/process.h"

namespace almtest {

using kvtest::PeerProcess;

// A modem simulator behind a socat pty pair: Device() is the path the client opens; Log() what
// the modem received, one command a line.
class ModemPeer {
public:
    explicit ModemPeer(const std::vector<std::string>& simArgs = {});
    ~ModemPeer();
    const std::string& Device() const { return device_; }
    std::string Log() const;
    bool Ok() const { return ok_; }

private:
    std::string dir_, device_;
    kvtest::ChildProcess socat_;
    PeerProcess sim_;
    bool ok_ = false;
};

// A self-signed certificate for 127.0.0.1 and localhost in dir ("cert.pem", "key.pem").
bool MakeTestCertificate(const std::string& dir);

// The fake sound device of the process, drained while a pump exists.
class SoundPump {
public:
    SoundPump();
    ~SoundPump();
    kv::FakeAudioBackend& Backend() { return *backend_; }

private:
    std::shared_ptr<kv::FakeAudioBackend> backend_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A 16-bit mono PCM WAVE file of a tone, ms long.
void WriteToneWav(const std::string& path, int ms, int rate = 8000);
// The whole file ("" when missing).
std::string ReadAll(const std::string& path);
// Root mean square of 16-bit samples.
double Rms(const std::vector<uint8_t>& pcm16);

}  // namespace almtest
