#pragma once
// A local cloud account service: accounts and their ordered device lists in SQLite, sessions and
// recovery codes in memory, one HTTP GET per operation with the parameters as path segments.
// Test hooks live under "/__sim/" (a prefix no client operation uses) and as methods.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/db_sqlite.h"
#include "platform/socket.h"

namespace cloudsim {

struct Options {
    uint16_t port = 0;                     // 0 = any free port
    std::string dbPath;                    // SQLite store; made when missing
    std::string seedPath;                  // optional accounts and devices to load
    std::string appId = "%7B6F1C2A3B-0D4E-4F5A-8B9C-0123456789AB%7D";
    std::string signKey = "TESTKEY0123456";
    uint32_t bindIp = kv::kLoopback;
    std::ostream* log = nullptr;           // op names, masked segments, issued recovery codes
    int pbkdf2Iterations = 20000;
};

// What the next calls of one operation get instead of the normal answer.
struct Hook {
    // Drip: the reply (body, or the normal one when empty) goes out one byte per `value` ms.
    // Redirect: 302 to `body` (a "scheme://host:port") followed by the request's own path.
    // Pass: the normal answer; queued before another hook, it lets that one hit a later call.
    // Hold: the normal answer, once ReleaseHeld() (or Stop()) lets the call go.
    enum Kind { Reply, ErrCode, Delay, Drop, Status, Drip, Redirect, Pass, Hold };
    Kind kind = Reply;
    std::string body;      // Reply, Drip, Redirect
    int value = 0;         // ErrCode: errcode; Delay, Drip: ms; Status: HTTP status
    int count = 1;         // how many calls; -1 = until reset
};

class CloudSim {
public:
    explicit CloudSim(Options options);
    ~CloudSim();
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    // Opens the store, loads the seed and listens. False (reason in Error()) when it cannot.
    bool Start();
    void Stop();
    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

    // ---- state for demos and tests ----
    bool AddAccount(const std::string& name, const std::string& password, const std::string& email);
    bool AddDevice(const std::string& account, const std::string& id, const std::string& name,
                   const std::string& acc, const std::string& pwd);
    std::vector<std::string> DeviceIds(const std::string& account);
    // The device leaves the account's list, as a delete from another computer does.
    bool RemoveDevice(const std::string& account, const std::string& id);
    bool CheckPassword(const std::string& account, const std::string& password);
    bool LoadSeed(const std::string& path);

    void AddHook(const std::string& op, Hook hook);
    void ResetHooks();
    // Calls a Hold hook keeps waiting now; ReleaseHeld() lets every one of them go.
    int Held();
    void ReleaseHeld();
    std::string LastCode(const std::string& account);        // "" when none issued
    std::vector<std::string> RequestLog();                    // raw request paths, oldest first
    void ClearRequestLog();

    // How a reply goes out beyond its status and body.
    struct Delivery {
        int dripMs = 0;           // > 0: one byte of the body per dripMs
        std::string location;     // a redirect's target
    };
    // One request path to its reply; for the HTTP layer and for tests.
    // status: HTTP status; drop: close without a reply.
    std::string Handle(const std::string& rawPath, int& status, bool& drop, Delivery* how = nullptr);

private:
    struct Code {
        std::string code;
        int64_t expiresMs = 0;
        int tries = 0;
    };
    void AcceptLoop();
    void Serve(kv::TcpSocket sock);
    std::string HandleLocked(const std::string& op, const std::vector<std::string>& raw, int& status);
    std::string HandleControl(const std::vector<std::string>& raw, int& status);
    bool TakeHook(const std::string& op, Hook& out);
    void Log(const std::string& line);
    bool AppIdOk(const std::string& rawSeg) const;
    std::string NewKey();
    std::string AccountOfKey(const std::string& key);
    bool AccountExists(const std::string& name, std::string* canonical = nullptr);
    bool VerifyPassword(const std::string& name, const std::string& password);
    bool SetPassword(const std::string& name, const std::string& password);
    std::string Hash(const std::string& password, const std::string& salt) const;

    Options opt_;
    std::string error_;
    uint16_t port_ = 0;
    kv::TcpListener listener_;
    std::thread acceptThread_;
    std::atomic<bool> stop_{false};

    std::mutex connMu_;
    std::condition_variable connCv_;
    int connections_ = 0;
    std::list<kv::TcpSocket*> openSockets_;

    std::mutex holdMu_;
    std::condition_variable holdCv_;
    int held_ = 0;
    uint64_t holdRound_ = 0;    // raised by each ReleaseHeld()

    std::mutex mu_;          // store, sessions, codes, hooks, log
    std::mutex logMu_;
    kv::SqliteDb db_;
    std::map<std::string, std::string> sessions_;     // key -> account (as stored)
    std::map<std::string, Code> codes_;               // lower-case account -> code
    std::map<std::string, std::list<Hook>> hooks_;    // op -> pending hooks
    std::vector<std::string> requestLog_;
    std::map<std::string, std::string> lastCodes_;    // lower-case account -> last issued code
};

// Percent-decoding of one raw segment; "-1" (before decoding) is the empty text.
std::string DecodeSegment(const std::string& raw);
std::vector<std::string> SplitPath(const std::string& path);

}  // namespace cloudsim
