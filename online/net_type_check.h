#pragma once
// UPnP port mapping: the keeper thread TNetTypeCheck asks the router (an Internet gateway device
// found by SSDP) to forward the ports that stream sockets and the publishing form bind, and
// removes every mapping again when it stops. Description and control (SOAP) go through
// libminiupnpc; the SSDP search is ours, since its destinations are settings ([Net]
// "SSDPBroadcast", "SSDPMulticast"; the standard addresses by default) so tests can aim it at a
// loopback responder or at a gateway in a network namespace.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/port_map_keeper.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/tunable.h"

struct TPortMap {
    std::string Protocol;      // "UDP" or "TCP"
    int Port = 0;              // external and internal
    std::string Description;   // "Pelorand Live", "AVI Publisher"
};

// Time-outs of the keeper; production values by default.
struct TUPnPTimings {
    kv::Tunable<int> SearchWaitMs = 2000;   // one SSDP answer
    kv::Tunable<int> StepMs = 500;          // the keeper's sleep unit
    kv::Tunable<int> Steps = 60;            // sleep units between passes
    kv::Tunable<int> SearchIntervalMs = 30000;   // at least this long between two searches for the gateway
};
TUPnPTimings& UPnPTimings();

// One gateway: discovery, then mappings through its control address.
class TUPNP {
public:
    TUPNP();
    ~TUPNP();
    // Searches in the fixed order until a usable gateway answers; Cancel ends the search early.
    bool Discover(const std::atomic<bool>& Cancel);
    bool IsUsable() const { return FUsable; }
    bool AddPortMapping(int ExternalPort, int InternalPort, const std::string& Protocol, const std::string& Description);
    bool DeletePortMapping(int ExternalPort, const std::string& Protocol);
    std::string ControlURL() const { return FControlURL; }
    std::string LanAddress() const { return FLanAddress; }
    std::string SearchTargetFound() const { return FServiceType; }

    // The search request and the reading of one answer (exposed for tests).
    static std::string SearchRequest(const std::string& SearchTarget);
    static bool ParseSearchReply(const std::string& Reply, const std::string& SearchTarget, std::string& Location);

private:
    bool Search(const std::string& SearchTarget, const std::string& ExpectedService, const std::atomic<bool>& Cancel);
    bool Describe(const std::string& Location, const std::string& ExpectedService);

    std::atomic<bool> FUsable{false};   // written by the keeper thread, read by others
    std::string FControlURL, FServiceType, FLanAddress;
};

class TNetTypeCheck : public kv::Thread, public TPortMapKeeperIntf {
public:
    TNetTypeCheck();
    ~TNetTypeCheck() override;

    void AddPortMapping(const std::string& Protocol, int Port, const std::string& Description) override;
    void RemovePortMapping(const std::string& Protocol, int Port) override;
    bool FindPortMapping(const std::string& Protocol, int Port);
    // Ends the loop; the final pass removes every mapping (bounded by the SOAP time-outs).
    void Stop();
    std::vector<TPortMap> Mappings();
    bool GatewayFound();

protected:
    void Execute() override;

private:
    void AddPass();
    void RemovePass();

    std::mutex FLock;                   // both lists and the gateway
    std::vector<TPortMap> FAddList, FRemoveList;
    std::atomic<bool> FAddPending{false}, FRemovePending{false};
    std::atomic<bool> FCancel{false};
    std::unique_ptr<TUPNP> FUPNP;
    std::chrono::steady_clock::time_point FLastSearch{};   // keeper thread only
    bool FSearched = false;
    kv::Event FWake{false, false};
};

// The keeper of the main window (null until made); the stream threads reach it through the
// device layer's keeper registration.
std::shared_ptr<TNetTypeCheck> CreateNetTypeCheck();
void CloseNetTypeCheck();
