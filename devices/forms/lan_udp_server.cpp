/*
 * Wraps one UDP socket for a search form and passes each datagram it reads to the OnRead callback.
 * BindFrom, BindMulticast and OpenMulticastSender open the socket, and each first closes the
 * previous one. Watch attaches a read notifier. Deactivate drops the notifier and then closes the
 * socket.
 */
#include "devices/forms/lan_udp_server.h"
#include "platform/qt/post_call.h"

#include <QSocketNotifier>

#include <sys/socket.h>

TLanUdpServer::TLanUdpServer(QObject* parent, TReadProc OnRead) : QObject(parent), FOnRead(std::move(OnRead)) {}

TLanUdpServer::~TLanUdpServer() { Deactivate(); }

bool TLanUdpServer::BindFrom(uint16_t Start) {
    Deactivate();
    // Tries up to 1000 ports from Start without going past 65535; for example, Start 65000 tries
    // 65000 through 65535. The first port that binds is kept, with broadcast enabled.
    for (int p = Start; p < Start + 1000 && p <= 65535; ++p) {
        kv::UdpSocket s;
        if (s.Bind(0, static_cast<uint16_t>(p))) {
            FSock = std::move(s);
            FSock.SetBroadcast(true);
            Watch();
            return true;
        }
    }
    return false;
}

bool TLanUdpServer::BindMulticast(uint16_t Port, uint32_t Group, uint32_t Iface) {
    Deactivate();
    kv::UdpSocket s;
    if (!s.Bind(0, Port, true) || !s.JoinMulticast(Group, Iface)) return false;
    FSock = std::move(s);
    Watch();
    return true;
}

bool TLanUdpServer::OpenMulticastSender(int Ttl, uint32_t Iface) {
    Deactivate();
    kv::UdpSocket s;
    if (!s.Bind(0, 0)) return false;
    s.SetMulticastTtl(Ttl);
    if (Iface) s.SetMulticastInterface(Iface);
    // A sender only: the answers come to the group, where the listener is.
    FSock = std::move(s);
    return true;
}

void TLanUdpServer::Deactivate() {
    // The notifier goes first, so it never watches a closed descriptor.
    FNotifier.reset();
    FSock.Close();
}

kv::UdpSocket& TLanUdpServer::Socket() {
    if (!FSock.IsOpen() && !FNotifier) {
        // The caller's send binds it; watch it from the next event on.
        kv::PostCall(this, [this] {
            if (FSock.IsOpen() && !FNotifier) Watch();
        });
    }
    return FSock;
}

void TLanUdpServer::Watch() {
    FNotifier = std::make_unique<QSocketNotifier>(FSock.Fd(), QSocketNotifier::Read);
    connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

void TLanUdpServer::OnReadable() {
    // Everything queued now, bounded so one flooding peer cannot hold the UI thread.
    for (int i = 0; i < 64 && FSock.IsOpen(); ++i) {
        uint8_t buf[1025];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(FSock.Fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fl);
        // With MSG_DONTWAIT, an empty queue also ends the loop here.
        if (n < 0) break;
        if (n > 1024) continue;
        if (FOnRead) FOnRead(this, buf, static_cast<size_t>(n), kv::SockAddr::FromNative(from));
    }
}
