/*
 * Runs a UDP alarm centre on one socket. Loop's thread records each sender of "ALS" and "ECH"
 * datagrams, keyed by the sender's "ip:port" text. Push answers by sending "ALR" from that same
 * socket to each recorded endpoint that holds the ID. eps_ and addrs_ are always filled together
 * under lock_, so Push reaches only endpoints already heard from. Reset forgets all of them.
 */
#include "tools/centresim/centre_sim.h"

#include <strings.h>

namespace centresim {

CentreSim::CentreSim(uint16_t port, uint32_t ip) : port_(port), ip_(ip) {}

CentreSim::~CentreSim() { Stop(); }

bool CentreSim::Start()
{
    if (!sock_.Bind(ip_, port_)) return false;
    // With port 0 the system picks a port, and the chosen port is stored so Port() reports it.
    port_ = sock_.LocalAddress().port;
    other_.Bind(ip_, 0);
    stop_ = false;
    // stop_ is cleared before the thread starts, so a centre that was stopped earlier can run
    // again.
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void CentreSim::Stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sock_.Close();
    other_.Close();
}

void CentreSim::Loop()
{
    std::vector<char> buf(65536);
    while (!stop_) {
        kv::SockAddr from;
        long n = sock_.RecvFrom(buf.data(), buf.size(), from, 50);
        // Fewer than 3 bytes cannot hold a command name.
        if (n < 3) continue;
        std::string d(buf.data(), size_t(n));
        std::string key = from.ToString();
        std::lock_guard<std::mutex> g(lock_);
        if (d.compare(0, 3, "ALS") == 0) {
            Endpoint& e = eps_[key];
            addrs_[key] = from;
            e.als++;
            e.sequence += 'A';
            e.lastSeen = std::chrono::steady_clock::now();
            // Splits the text after "ALS" on the byte 0x06 and skips empty pieces. "ALSa" + 0x06 +
            // "b" + 0x06 yields a and b, and records a count of 2.
            size_t count = 0, pos = 3;
            // Add, never replace: a burst of several datagrams is one registration.
            for (;;) {
                size_t sep = d.find('\x06', pos);
                std::string id = d.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
                if (!id.empty()) { e.ids.insert(id); ++count; }
                if (sep == std::string::npos) break;
                pos = sep + 1;
            }
            e.idsPerAls.push_back(count);
        } else if (d.compare(0, 3, "ECH") == 0 && d.size() == 3) {
            Endpoint& e = eps_[key];
            addrs_[key] = from;
            e.ech++;
            e.sequence += 'E';
            e.lastSeen = std::chrono::steady_clock::now();
        }
    }
}

int CentreSim::Push(const std::string& id, int type, int value)
{
    std::string d = "ALR" + std::to_string(type) + '\x05' + std::to_string(value) + '\x05' + id;
    int sent = 0;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [key, e] : eps_) {
        bool holds = false;
        // Case is ignored, so an endpoint holding "Cam1" gets a push for "cam1".
        for (const auto& i : e.ids) holds = holds || strcasecmp(i.c_str(), id.c_str()) == 0;
        // addrs_[key] always exists here, because Loop fills it alongside eps_.
        if (holds && sock_.SendTo(addrs_[key], d.data(), d.size())) ++sent;
    }
    return sent;
}

bool CentreSim::SendRaw(const kv::SockAddr& to, const std::string& bytes, bool fromOtherSocket)
{
    return (fromOtherSocket ? other_ : sock_).SendTo(to, bytes.data(), bytes.size());
}

std::map<std::string, Endpoint> CentreSim::Endpoints() const
{
    std::lock_guard<std::mutex> g(lock_);
    return eps_;
}

int CentreSim::TotalAls() const
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& [k, e] : eps_) n += e.als;
    return n;
}

int CentreSim::TotalEch() const
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& [k, e] : eps_) n += e.ech;
    return n;
}

void CentreSim::Reset()
{
    std::lock_guard<std::mutex> g(lock_);
    eps_.clear();
    addrs_.clear();
}

}  // namespace centresim
