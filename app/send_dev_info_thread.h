#pragma once
// The device-information report of one edition: every four minutes, while remote access and the
// dynamic name service are both on, the device list (ID and address of each device) is sent to
// the name server in one GET request. The owner stops and joins it before anything it reads is
// freed; a request in flight is abandoned at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread.h"

class TSendDevInfoThread : public kv::Thread {
public:
    // (ID, address) of every device, taken by the owner under its device-list lock.
    using TDeviceSource = std::function<std::vector<std::pair<std::string, std::string>>()>;
    struct Options {
        int port = 3003;
        uint32_t pauseMs = 240100;    // 2401 steps of 100 ms
        long timeoutMs = 20000;
    };

    explicit TSendDevInfoThread(TDeviceSource Devices);
    TSendDevInfoThread(TDeviceSource Devices, Options Opt);
    ~TSendDevInfoThread() override;

    // The request for host, account and devices; every value URL-encoded.
    static std::string BuildUrl(const std::string& Host, int Port, const std::string& Account,
                                const std::vector<std::pair<std::string, std::string>>& Devices);
    int Sent() const { return sent_.load(); }

protected:
    void Execute() override;

private:
    bool Get(const std::string& Url);
    TDeviceSource devices_;
    Options opt_;
    std::atomic<int> sent_{0};
};
