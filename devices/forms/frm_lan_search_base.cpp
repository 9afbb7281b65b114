/*
 * Holds the sockets and the one-second query timer of a search form, and turns reply datagrams
 * into TDevInfo records. Each of the seven TLanUdpServer objects passes every datagram to the
 * subclass's ReadDatagram, which calls ReadReply with its own filter of kinds. Showing the dialog
 * sends the first query and starts Timer1. done() marks the form as closing and shuts the sockets
 * before the dialog ends.
 */
#include "devices/forms/frm_lan_search_base.h"

#include <cstring>

#include <QTimer>

#include "core/tools.h"
#include "devices/discovery/lan_search.h"

TfrmLanSearch_Base::TfrmLanSearch_Base(QWidget* parent, TLanSearchNet Net) : QDialog(parent), FNet(std::move(Net)) {
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    // All sockets share one handler and the server pointer is dropped, so a reply is judged by its
    // content, not by the socket it came in on.
    auto read = [this](TLanUdpServer*, const uint8_t* d, size_t n, const kv::SockAddr& f) { ReadDatagram(d, n, f); };
    TLanUdpServer** servers[] = {&IdUDPServer1, &IdUDPServer2, &IdUDPServer3, &IdUDPServer4,
                                 &IdUDPServer5, &IdIPMCastServer, &IdIPMCastClient};
    for (TLanUdpServer** s : servers) *s = new TLanUdpServer(this, read);
    connect(Timer1, &QTimer::timeout, this, [this] { SendQueries(); });
    // A new GUID for each form, sent with the HDS queries.
    FGuid = TTools::NewGuidString();
}

TfrmLanSearch_Base::~TfrmLanSearch_Base() = default;

void TfrmLanSearch_Base::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    SendQueries();
    Timer1->start();
}

bool TfrmLanSearch_Base::ReadReply(const uint8_t* d, size_t n, TDevInfo& info,
                                   const std::function<bool(int Kind)>& Wanted) {
    // -1 means no record was read; AddOrUpdate rejects such a record.
    info.SearchKind = -1;
    // A text family matches only when the datagram starts with its tag and Wanted accepts its
    // kind; otherwise the next tag is tried.
    auto starts = [&](const char* p, int kind) {
        const size_t k = std::strlen(p);
        return n >= k && std::memcmp(d, p, k) == 0 && Wanted(kind);
    };
    bool ok = false;
    if (starts("SQ610", 0)) ok = ParseSq610Reply(d, n, info);
    else if (starts("IMAGIAREPLY", 1)) ok = ParseImagiaReply(d, n, info);
    else if (starts("MO_I", 2)) ok = ParseMoIReply(d, n, info);
    else if (starts("uiv2", 3)) ok = ParseUiv2Reply(d, n, info);
    else if (starts("REPLY", 5)) ok = ParseCtpReply(d, n, info);
    else if (starts("HDS/1.0 200 OK", 6)) ok = ParseHdsReply(d, n, info);
    else if (n >= 3 && d[0] == 0x10 && d[1] == 0x10) {
        switch (ClassifyBinReply(d, n)) {
        case TBinReply::Probe: SendBinAnswer(IdUDPServer5->Socket(), FNet, AnswerBinProbe(d, n)); return false;
        case TBinReply::Device: {
            std::vector<uint8_t> answer;
            if (!ParseBinDevice(d, n, info, answer)) return false;
            SendBinAnswer(IdUDPServer5->Socket(), FNet, answer);
            ok = true;
            break;
        }
        case TBinReply::Ddns: OnBinDdns(d, n); return false;
        default: return false;
        }
    }
    return ok;
}

void TfrmLanSearch_Base::CloseSockets() {
    // The timer stops first, so no query is sent on a socket that is being closed.
    Timer1->stop();
    for (TLanUdpServer* s : {IdUDPServer1, IdUDPServer2, IdUDPServer3, IdUDPServer4, IdUDPServer5, IdIPMCastServer,
                             IdIPMCastClient})
        s->Deactivate();
}

void TfrmLanSearch_Base::done(int r) {
    // Set before the sockets close, so late reads and posted calls see it and return.
    FClosing = true;
    CloseSockets();
    QDialog::done(r);
}
