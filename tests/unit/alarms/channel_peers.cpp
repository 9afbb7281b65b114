/*
 * Starts and tears down the real peers the alarm tests talk to, and gives small file and sound
 * helpers. ModemPeer links a socat pty pair into a temporary folder, waits for both links, then
 * starts the modem simulator on the far end; Ok() is true only when all three steps succeeded.
 * SoundPump installs a fake audio backend for the process and drains it from its own thread until
 * it is destroyed. WriteToneWav, ReadAll and Rms build and inspect test sound and files.
 */
#include "channel_peers.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "media/audio_backend.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace almtest {

ModemPeer::ModemPeer(const std::vector<std::string>& simArgs) {
    static std::atomic<int> n{0};
    dir_ = kvtest::MakeTempDir("kv-modem" + std::to_string(++n));
    device_ = dir_ + "modem";
    // Each pty end appears as a symlink in the folder; returning early here leaves ok_ false.
    if (!socat_.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + device_, "pty,raw,echo=0,link=" + dir_ + "sim"}, {},
                      false))
        return;
    // socat makes the links on its own time, and the simulator must not open its end before it
    // exists, so both links are polled for up to 10 s.
    if (!kvtest::WaitUntil([&] { return access(device_.c_str(), F_OK) == 0 && access((dir_ + "sim").c_str(), F_OK) == 0; },
                           10000))
        return;
    // The simulator gets its pty end and log file first, then the caller's extra arguments.
    std::vector<std::string> args = {dir_ + "sim", dir_ + "log.txt"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    ok_ = sim_.Start("modem_sim.py", args);
}

ModemPeer::~ModemPeer() {
    // The links go before socat: a pty number freed by socat is soon taken by another test
    // process's modem, and a sender reopening our dangling link would talk to that one.
    if (!dir_.empty()) {
        ::unlink(device_.c_str());
        ::unlink((dir_ + "sim").c_str());
    }
    socat_.Kill();
}

std::string ModemPeer::Log() const { return ReadAll(dir_ + "log.txt"); }

bool MakeTestCertificate(const std::string& dir) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                            "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                            dir + "key.pem' -out '" + dir + "cert.pem' >/dev/null 2>&1";
    return kvtest::Run(cmd) == 0;
}

SoundPump::SoundPump() : backend_(std::make_shared<kv::FakeAudioBackend>()) {
    kv::SetAudioBackend(backend_);
    thread_ = std::thread([this] {
        while (!stop_) {
            // Completing up to 100 blocks every 5 ms stands in for a sound card, so players
            // queuing on the fake device see their blocks finish.
            backend_->CompleteBlocks(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

SoundPump::~SoundPump() {
    // The loop reads stop_ on each pass, so join returns after at most one more CompleteBlocks
    // call and one 5 ms sleep.
    stop_ = true;
    thread_.join();
}

void WriteToneWav(const std::string& path, int ms, int rate) {
    // Sample count: 8000 Hz for 500 ms gives 4000 samples, 8000 bytes of data.
    const uint32_t n = static_cast<uint32_t>(rate) * static_cast<uint32_t>(ms) / 1000;
    std::string d;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d += char((v >> (8 * i)) & 0xFF); };
    auto u16 = [&](uint16_t v) { d += char(v & 0xFF); d += char(v >> 8); };
    d += "RIFF";
    // The RIFF size is the 36 header bytes after this field plus the data: 36 + 8000 = 8036 for
    // that example.
    u32(36 + n * 2);
    d += "WAVEfmt ";
    u32(16);
    // Format 1 (PCM), one channel, the rate, a byte rate of rate*2, block align 2 and 16 bits a
    // sample, in that order.
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    d += "data";
    u32(n * 2);
    // A sine stepping 0.3 radians a sample at amplitude 8000, well inside the 16-bit range,
    // written little-endian.
    for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.3))));
    std::ofstream(path, std::ios::binary) << d;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double Rms(const std::vector<uint8_t>& pcm) {
    // Fewer than two bytes hold no sample, and returning 0 keeps n from being zero below; an odd
    // trailing byte is ignored.
    if (pcm.size() < 2) return 0;
    double sum = 0;
    const size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        // Little-endian: bytes 0x18, 0xFC give 0xFC18, which is -1000 as int16 and adds 1000000 to
        // the sum.
        const int16_t s = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        sum += double(s) * s;
    }
    return std::sqrt(sum / n);
}

}  // namespace almtest
