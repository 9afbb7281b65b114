#pragma once
// A UDP socket read on the UI thread (the role of the forms' UDP server components): broadcast
// on, datagrams up to 1024 bytes (longer ones are no family's reply and are dropped), one read
// handler for every datagram.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include "platform/socket.h"

class QSocketNotifier;

// The most devices a search form lists.
inline constexpr size_t kMaxLanRows = 1024;

class TLanUdpServer : public QObject {
public:
    using TReadProc = std::function<void(TLanUdpServer* Server, const uint8_t* Data, size_t Len, const kv::SockAddr& From)>;
    explicit TLanUdpServer(QObject* parent, TReadProc OnRead);
    ~TLanUdpServer() override;

    // The first free port of Start .. Start + 999; false when none.
    bool BindFrom(uint16_t Start);
    // Port (0 = any) with several sockets allowed on it, joined to Group on Iface.
    bool BindMulticast(uint16_t Port, uint32_t Group, uint32_t Iface);
    // A sender to a multicast group (nothing is read from it).
    bool OpenMulticastSender(int Ttl, uint32_t Iface);
    void Deactivate();
    bool Active() const { return FSock.IsOpen(); }
    kv::UdpSocket& Socket();   // a send on a socket never bound binds it first (see lan_search.h)
    uint16_t Port() const { return FSock.IsOpen() ? FSock.Port() : 0; }

private:
    void Watch();
    void OnReadable();
    kv::UdpSocket FSock;
    std::unique_ptr<QSocketNotifier> FNotifier;
    TReadProc FOnRead;
};
