#pragma once
// Calls one URL and ignores the answer (camera commands of the MJPEG family): starts at once and
// frees itself. Calls that share a queue key go out one after the other, in order.

#include <string>

#include "platform/thread.h"

class TCallUrlThread : public kv::Thread {
public:
    // Basic authorization when User or Password is given; TimeoutMs bounds the whole request.
    static void Create(const std::string& Url, const std::string& User, const std::string& Password, int TimeoutMs,
                       const std::string& QueueKey = "");

protected:
    TCallUrlThread(std::string Url, std::string User, std::string Password, int TimeoutMs, std::string QueueKey);
    void Execute() override;

private:
    std::string FUrl, FUser, FPassword, FQueueKey;
    int FTimeoutMs;
};
