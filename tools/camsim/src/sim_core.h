// What the protocol modules see of the simulator: its cameras, address, stop signal and the
// wire capture. One table lists the modules; the first byte of a connection picks one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "camera.h"
#include "camsim/camsim.h"
#include "channel.h"

namespace camsim {

struct SimCore {
    Options options;
    std::string host;
    uint16_t port = 0;
    kv::Waker stopWaker;          // written once at stop and never drained
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> derivations{0};
    SSL_CTX* serverCtx = nullptr;

    mutable std::mutex camerasMutex;
    std::vector<std::shared_ptr<Camera>> cameras;
    std::shared_ptr<Camera> FindCamera(const std::string& normId) const;

    std::atomic<bool> capturing{false};
    mutable std::mutex captureMutex;
    std::vector<uint8_t> captured;
    void Capture(const uint8_t* data, size_t len);
};

struct ProtocolModule {
    const char* name;
    bool (*accepts)(uint8_t firstByte);
    // Serves one connection on the calling thread; owns fd.
    void (*serve)(SimCore& core, int fd, uint8_t firstByte);
    // Makes what the module needs once per simulator (false on failure).
    bool (*prepare)(SimCore& core);
};

const std::vector<ProtocolModule>& ProtocolModules();

}  // namespace camsim
