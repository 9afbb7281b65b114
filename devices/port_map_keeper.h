#pragma once
// The UPnP port-mapping keeper as the stream threads see it: a socket bound for a session asks for
// its port to be mapped on the router and releases it when freed. The keeper lives above this
// layer (online/) and is registered at start; it is held by shared pointer so that a stream
// thread ending after the main window closed never calls into a freed keeper.

#include <memory>
#include <string>

class TPortMapKeeperIntf {
public:
    virtual ~TPortMapKeeperIntf() = default;
    virtual void AddPortMapping(const std::string& Protocol, int Port, const std::string& Description) = 0;
    virtual void RemovePortMapping(const std::string& Protocol, int Port) = 0;
};

void SetPortMapKeeper(std::shared_ptr<TPortMapKeeperIntf> Keeper);
std::shared_ptr<TPortMapKeeperIntf> GetPortMapKeeper();
