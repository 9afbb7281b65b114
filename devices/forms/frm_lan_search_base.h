#pragma once
// What the device finder and the batch-add form share: the sockets of the LAN search families, the
// one-second query timer, and the reading of a reply datagram into a device record.

#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>

#include "devices/discovery/dev_info.h"
#include "devices/discovery/lan_search.h"
#include "devices/forms/lan_udp_server.h"

class QTimer;

class TfrmLanSearch_Base : public QDialog {
public:
    ~TfrmLanSearch_Base() override;

    // Sends the queries of the families the form searches; every second while it is shown.
    virtual void SendQueries() = 0;

    QTimer* Timer1 = nullptr;
    TLanUdpServer* IdUDPServer1 = nullptr;
    TLanUdpServer* IdUDPServer2 = nullptr;
    TLanUdpServer* IdUDPServer3 = nullptr;
    TLanUdpServer* IdUDPServer4 = nullptr;
    TLanUdpServer* IdUDPServer5 = nullptr;
    TLanUdpServer* IdIPMCastServer = nullptr;
    TLanUdpServer* IdIPMCastClient = nullptr;

protected:
    // Net: where the searches go and which ports the sockets bind from.
    TfrmLanSearch_Base(QWidget* parent, TLanSearchNet Net);

    void showEvent(QShowEvent* e) override;
    void done(int r) override;
    // Every datagram of every socket, on the UI thread.
    virtual void ReadDatagram(const uint8_t* Data, size_t Len, const kv::SockAddr& From) = 0;
    // Reads a reply into Info: the text families whose search kind Wanted accepts (SQ610 0,
    // IMAGIAREPLY 1, MO_I 2, uiv2 3, REPLY 5, HDS 6) and the binary family, whose probes and
    // device records are answered on its socket and whose dynamic DNS records go to
    // OnBinDdns. True for a device record, from whichever port it came: the record's own checks
    // tell the family.
    bool ReadReply(const uint8_t* Data, size_t Len, TDevInfo& Info,
                   const std::function<bool(int Kind)>& Wanted);
    virtual void OnBinDdns(const uint8_t* Data, size_t Len) { (void)Data, (void)Len; }
    virtual void CloseSockets();

    std::string FGuid;
    bool FClosing = false;
    const TLanSearchNet FNet;
};
