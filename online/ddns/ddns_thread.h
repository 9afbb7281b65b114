// Dynamic DNS and ID registration with the service at the proxy host: the refresh thread that
// keeps this computer's address registered under an ID, and the two requests of the ID forms
// (register an ID, change its password). Values go into the URLs percent-encoded where they would
// otherwise break the query. Qt-free.
#pragma once

#include "platform/qt/messages.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

// Bytes that would change the query are encoded as %XX; ordinary IDs and passwords pass as they are.
std::string DdnsQueryValue(const std::string& value);

// What WM_DDNS_STATE carries: the state (0 registering, 1 registered, 2 failed) in wParam, and
// this record with the status key and the thread's generation.
struct DdnsState {
    int state = 0;
    std::string key;
    uint64_t generation = 0;
};

struct DdnsEndpoints {
    uint16_t refreshPort = 808;   // the refresh request's port
    uint16_t servicePort = 80;    // ID registration
    long timeoutMs = 20000;
    int stepMs = 500, steps = 361;   // the wait between refreshes
};

class TDDNSThread {
public:
    TDDNSThread(int webPort, DdnsEndpoints endpoints = {});
    ~TDDNSThread();   // stops and joins (a running request is cut short)
    void SetHost(const std::string& host) { FHost = host; }
    void SetUser(const std::string& user) { FUser = user; }
    void SetPassword(const std::string& password) { FPassword = password; }
    void SetWindow(MsgHandle wnd) { FWindow = wnd; }
    void SetEnabled(bool enabled) { FEnabled = enabled; }
    void SetLanIp(const std::string& ip) { FLanIp = ip; FLanIpSet = true; }
    void Start();
    void Stop();
    uint64_t Generation() const { return FGeneration; }
    std::string RefreshUrl() const;

private:
    void Loop();
    int FWebPort;
    DdnsEndpoints FEnd;
    std::string FHost, FUser, FPassword, FLanIp;
    bool FLanIpSet = false;
    MsgHandle FWindow = 0;
    bool FEnabled = false;
    uint64_t FGeneration;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::condition_variable FWake;
    std::thread FThread;
};

// ID registration: 1 registered; 0 refused (key = the service's language key); -1 no reply after
// three tries or an empty reply; -2 any other reply.
int DdnsRegisterId(const std::string& host, uint16_t port, const std::string& id, const std::string& password,
                   const std::string& email, int dnsType, std::string& key, long timeoutMs = 20000);
// Password change: 1 changed; 0 refused (key: the reply from its 2nd character, whole = reply);
// -1 failure, empty or overlong reply.
int DdnsChangePassword(const std::string& host, uint16_t port, const std::string& id, int verType,
                       const std::string& newPassword, const std::string& oldPassword, std::string& key,
                       std::string& whole, long timeoutMs = 20000);

}  // namespace kv
