#pragma once
// A port-mapping keeper that records the calls of the stream threads, for the tests of the UDP
// sessions ("add UDP 25000 Pelorand Live", "remove UDP 25000").

#include <mutex>
#include <string>
#include <vector>

#include "devices/port_map_keeper.h"

namespace kvtest {

class PortMapRecorder : public TPortMapKeeperIntf {
public:
    void AddPortMapping(const std::string& Protocol, int Port, const std::string& Description) override {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back("add " + Protocol + " " + std::to_string(Port) + " " + Description);
    }
    void RemovePortMapping(const std::string& Protocol, int Port) override {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back("remove " + Protocol + " " + std::to_string(Port));
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_);
        return calls_.size();
    }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

}  // namespace kvtest
