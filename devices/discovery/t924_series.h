#pragma once
// Cameras of type 924 (search kind 9): the small binary search on UDP, the network change by
// broadcast and the CGI calls of their settings pages, behind the interface I924Series. One
// instance lives in G924Series from the first use until the program ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/discovery/dev_info.h"
#include "devices/discovery/lan_search.h"

class QObject;

// A found 924 camera, delivered on the UI thread while Context (a form) lives. The result is
// not used by the search.
using T924FoundProc = std::function<bool(const TDevInfo& Info)>;
// The end of a search, delivered the same way.
using T924DoneProc = std::function<void()>;

struct TWiFiRecord {
    std::string ap_ssid, ap_mac, ap_security, ap_dbm0, ap_dbm1, ap_mode;
};

// Dynamic DNS settings of a 924 camera.
struct T924DdnsSettings {
    std::string User, Password;            // the DDNS account
    std::string ProxyServer;
    int ProxyPort = 0;
    std::string LoginUser, LoginPassword;  // the camera's account
};

class I924Series {
public:
    virtual ~I924Series() = default;
    // Starts a search on Port; replies reach Callback, and its end Done, on the UI thread while
    // Context lives.
    // From Net's 924 search port to its broadcast address and the family's port.
    virtual int Search(const TLanSearchNet& Net, T924FoundProc Callback, QObject* Context, T924DoneProc Done = {}) = 0;
    virtual bool SetNetwork(const TDevInfo& OldInfo, const TDevInfo& NewInfo, const std::string& Password,
                            const std::string& User) = 0;
    virtual void SetCurrentDevice(const TDevInfo* Info) = 0;
    virtual const TDevInfo* GetCurrentDevice() const = 0;
    virtual bool CheckLogin(const std::string& Base, const std::string& User, const std::string& Password) = 0;
    virtual bool ResetDefaults(const std::string& User, const std::string& Password) = 0;
    virtual std::vector<TWiFiRecord> ScanWifi(const std::string& Base, const std::string& User,
                                              const std::string& Password) = 0;
    // "wifi_enable", "wifi_ssid", ... as the camera answers them.
    virtual std::map<std::string, std::string> GetWifi(const std::string& User, const std::string& Password) = 0;
    // Settings by the request's names (enable, ssid, mode, encrypt, authtype, keyformat, defkey,
    // key1..key4, key1_bits..key4_bits, wpa_psk): 1 rebooted, 2 reboot not answered, 0 otherwise.
    virtual int SetWifi(const std::string& User, const std::string& Password,
                        const std::map<std::string, std::string>& Settings) = 0;
    virtual std::map<std::string, std::string> GetFactoryParams(const std::string& User, const std::string& Password) = 0;
    virtual bool SetDdns(const T924DdnsSettings& Settings) = 0;
    virtual bool UpgradeFirmware(const std::string& Base, const std::string& User, const std::string& File,
                                 const std::string& Password) = 0;
    virtual bool UpgradeWebPages(const std::string& Base, const std::string& User, const std::string& File,
                                 const std::string& Password) = 0;
    virtual bool SetFactoryParams(const std::string& User, const std::string& Password, const std::string& WifiMac,
                                  const TDevInfo& OldInfo, const TDevInfo& NewInfo) = 0;
    virtual bool GetParams(const std::string& User, const std::string& Password, TDevInfo& Info) = 0;
};

class TT924Series : public I924Series {
public:
    // Net: where a network set goes (the families' own values by default).
    explicit TT924Series(TLanSearchNet Net = {});
    ~TT924Series() override;   // ends and joins every reply thread

    int Search(const TLanSearchNet& Net, T924FoundProc Callback, QObject* Context, T924DoneProc Done = {}) override;
    bool SetNetwork(const TDevInfo& OldInfo, const TDevInfo& NewInfo, const std::string& Password,
                    const std::string& User) override;
    void SetCurrentDevice(const TDevInfo* Info) override;
    const TDevInfo* GetCurrentDevice() const override { return FCurrent.get(); }
    bool CheckLogin(const std::string& Base, const std::string& User, const std::string& Password) override;
    bool ResetDefaults(const std::string& User, const std::string& Password) override;
    std::vector<TWiFiRecord> ScanWifi(const std::string& Base, const std::string& User,
                                      const std::string& Password) override;
    std::map<std::string, std::string> GetWifi(const std::string& User, const std::string& Password) override;
    int SetWifi(const std::string& User, const std::string& Password,
                const std::map<std::string, std::string>& Settings) override;
    std::map<std::string, std::string> GetFactoryParams(const std::string& User, const std::string& Password) override;
    bool SetDdns(const T924DdnsSettings& Settings) override;
    bool UpgradeFirmware(const std::string& Base, const std::string& User, const std::string& File,
                         const std::string& Password) override;
    bool UpgradeWebPages(const std::string& Base, const std::string& User, const std::string& File,
                         const std::string& Password) override;
    bool SetFactoryParams(const std::string& User, const std::string& Password, const std::string& WifiMac,
                          const TDevInfo& OldInfo, const TDevInfo& NewInfo) override;
    bool GetParams(const std::string& User, const std::string& Password, TDevInfo& Info) override;

    // "http://" + IP, plus ":" + port when the port is not 80; empty without a current device.
    std::string BaseUrl() const;

    static bool ParseSearchReply(const uint8_t* Data, size_t Len, TDevInfo& Info);
    // The 324-byte network set record; empty when OldInfo's MacKey is not six hex pairs.
    static std::vector<uint8_t> BuildNetworkSet(const TDevInfo& OldInfo, const TDevInfo& NewInfo,
                                                const std::string& Password, const std::string& User);
    // Dotted versions part by part as numbers (text order for parts that are not numbers): -1, 0, 1.
    static int CompareVersion(const std::string& A, const std::string& B);
    // "key=value" lines of a CGI answer ("var " prefix, quotes, ";" and CR removed).
    static std::map<std::string, std::string> ParseCgiValues(const std::string& Text);

    // Test hooks: the reply wait step (30 ms in production), the whole wait for the answer of a
    // network set, and the number of searches running.
    void SetWaitStepMs(int Ms) { FWaitMs = Ms; }
    void SetAnswerDeadlineMs(int Ms) { FAnswerMs = Ms; }
    int RunningSearches();

private:
    struct Search_;
    void Reap(bool All);
    bool Upgrade(const std::string& Base, const std::string& User, const std::string& File,
                 const std::string& Password, const char* Page);
    std::unique_ptr<TDevInfo> FCurrent;
    std::mutex FLock;
    std::list<std::shared_ptr<Search_>> FSearches;
    int FWaitMs = 30;
    int FAnswerMs = 3000;
    const TLanSearchNet FNet;
};

extern std::shared_ptr<I924Series> G924Series;
// G924Series, made on first use.
I924Series& Get924Series();
