#pragma once
// Client of the cloud account service: TavikService turns each operation into one HTTP GET whose
// parameters are path segments; TTavik runs the requests on its own worker thread, one at a time,
// while the UI thread keeps processing events.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {
class IniFile;
}

namespace Tavik {
// One device of the account's list.
struct TDevInfo {
    std::string name;
    std::string id;
    std::string user;
    std::string password;
    int type = 922;
};
}  // namespace Tavik

// Time-outs of the program's own client, given by its owner (TTavik's constructor); production
// values by default, shortened by tests.
struct TTavikTimeouts {
    int RequestMs = 20000;   // connect and receive, per attempt
    int RetryDelayMs = 50;   // before the one retry
};

// Deployment values shared with the service. Defaults are the shipped values; the edition file
// ("TavikAppId", "TavikSignKey") or a test may replace them.
struct TTavikConfig {
    std::string appId = "%7B6F1C2A3B-0D4E-4F5A-8B9C-0123456789AB%7D";  // URL-encoded GUID in braces
    std::string signKey = "TESTKEY0123456";                             // 14 letters and digits
    std::string oem;                                                    // edition "OEMID"
    int verType = 0;                                                    // edition code
    std::string computerName;                                           // empty: gethostname(), else "Windows"
    int timeoutMs = 20000;                                              // connect and receive
    int retryDelayMs = 50;
    // From the loaded edition options, with the owner's time-outs.
    static TTavikConfig FromEdition(const TTavikTimeouts& timeouts = {});
};

// One GET. True with the body (cut at 512 000 bytes and at a NUL) for a 2xx answer; false when the
// request could not be opened (no connection, time-out, status not 2xx). `abort` ends a transfer.
using TTavikTransport =
    std::function<bool(const std::string& url, int timeoutMs, const std::atomic<bool>& abort, std::string& body)>;

// A reply read into flat values: keys without quotes, string values unquoted, numbers as digits.
struct TTavikReply {
    std::map<std::string, std::string> values;
    bool hasList = false;                                      // "getDevsList" present and complete
    std::vector<std::map<std::string, std::string>> list;
    bool Has(const std::string& key) const { return values.count(key) != 0; }
    std::string Get(const std::string& key) const;
};

class TavikConnError : public std::exception {
public:
    const char* what() const noexcept override { return "cloud service cannot be reached"; }
};

class TavikService {
public:
    TavikService(std::string baseUrl, TTavikConfig config, TTavikTransport transport = {});

    // Each returns the reply body; throws TavikConnError when the GET and its retry both failed.
    std::string login(const std::string& name, const std::string& pwd);
    std::string add(const std::string& name, const std::string& pwd, const std::string& realname,
                    const std::string& email, const std::string& tel, const std::string& address);
    std::string forgotPwd(const std::string& name, const std::string& newPwd, const std::string& code);
    std::string getDevsList(const std::string& authkey);
    std::string updatepwd(const std::string& loginPwd, const std::string& newPwd, const std::string& authkey);
    std::string addDevs(const std::string& authkey, const std::string& id, const std::string& name,
                        const std::string& acc, const std::string& pwd);
    std::string deleteDevs(const std::string& authkey, const std::string& id);
    std::string updateDevs(const std::string& authkey, const std::string& name, const std::string& pwd,
                           const std::string& id, bool pwdChanged);
    std::string existsName(const std::string& name);
    std::string existsUserAndEmail(const std::string& name, const std::string& email, const std::string& lang);

    std::string HttpGet(const std::string& path);   // base + path, one retry

    // Segment encodings: e(x) and the raw form (bytes outside [A-Za-z0-9._-] encoded).
    static std::string Enc(const std::string& text);
    static std::string Raw(const std::string& text);
    static std::string Signature(const std::string& key, const std::string& ts, const std::string& rnd);
    // Reads a reply: JSON first, else the flat comma-split form; false when it holds no pairs.
    static bool ParseReply(const std::string& body, TTavikReply& reply);

    void SetAbortFlag(const std::atomic<bool>* abort) { abort_ = abort; }
    const std::string& BaseUrl() const { return base_; }
    const TTavikConfig& Config() const { return cfg_; }

private:
    std::string base_;
    TTavikConfig cfg_;
    TTavikTransport transport_;
    const std::atomic<bool>* abort_ = nullptr;
};

class TTavik {
public:
    // Result of an operation whose wait was cancelled (CancelCommand); no message is shown for it.
    static constexpr int Cancelled = -1000;

    // Host may carry ":port" or a path prefix; empty takes edition option "webservice".
    explicit TTavik(const std::string& host, const TTavikTimeouts& timeouts = {});
    TTavik(const std::string& host, TTavikConfig config, TTavikTransport transport = {});
    ~TTavik();   // Stop, then a bounded join
    TTavik(const TTavik&) = delete;
    TTavik& operator=(const TTavik&) = delete;

    int Login(const std::string& name, const std::string& pwd, std::string& key);
    int ChangePassword(const std::string& newPwd, std::string& key);
    int AddDevice(const std::string& id, const std::string& name, const std::string& acc,
                  const std::string& pwd, std::string& key);
    int DeleteDevice(const std::string& id, std::string& key);
    int UpdateDevice(const std::string& name, const std::string& pwd, const std::string& id, std::string& key,
                     bool pwdChanged);
    bool GetDeviceList(std::vector<Tavik::TDevInfo>& list);
    int CheckNameExists(const std::string& name);
    int RegisterUser(const std::string& name, const std::string& pwd, const std::string& realname,
                     const std::string& email, const std::string& tel, const std::string& address,
                     std::string& key);
    int CheckUserAndEmail(const std::string& name, const std::string& email, const std::string& lang);
    int ResetPassword(const std::string& name, const std::string& newPwd, const std::string& code,
                      std::string& key);

    void Stop();
    // Ends the caller's current wait at once with Cancelled; the worker's late result is dropped.
    void CancelCommand();
    bool IsLoggedIn() const;
    void SetLoginPassword(const std::string& pwd);
    std::string LoginName() const;
    std::string LoginPassword() const;
    std::string AuthKey() const;
    const std::string& Host() const { return host_; }

    // Where "oldToken" is kept; defaults to GOptionIni.
    void SetOptionIni(kv::IniFile* ini) { ini_ = ini; }

    static const char* LoginKey(int result);

private:
    struct Command;
    struct Core;
    int Post(const std::shared_ptr<Command>& cmd);
    static void Run(std::shared_ptr<Core> core);
    static void Execute(Core& core, Command& cmd);
    static int DoLogin(Core& core, Command& cmd);
    static bool DoDeviceList(Core& core, Command& cmd);
    static int Simple(const std::string& body, int success);

    std::string host_;
    kv::IniFile* ini_ = nullptr;
    std::shared_ptr<Core> core_;     // shared with the worker, which may outlive a bounded stop

    // Session (written on the caller's thread once a login that was not abandoned returned 1).
    mutable std::mutex sessionMu_;
    std::string name_;
    std::string pwd_;
    std::string authkey_;
    int state_ = 1;
};

extern TTavik* GTavik;
