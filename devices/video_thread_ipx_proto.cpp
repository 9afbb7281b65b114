// The dispatcher's choice of the protocol families that are not the own UDP protocol: MJPEG over
// HTTP for model "904" or sub-type 10. A direct address has no model text, so the sub-type alone
// decides there. The inner thread raises through the dispatcher's gate, like the own sessions.
#include "devices/video_thread_ipx.h"

#include <vector>

#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "core/tools_net.h"
#include "devices/dev_type_table.h"
#include "devices/video_thread_608.h"
#include "devices/video_thread_906_udp.h"
#include "devices/video_thread_608_udp.h"
#include "devices/video_thread_hisi.h"
#include "devices/video_thread_outside_lib.h"
#include "devices/video_thread_vilar.h"

std::shared_ptr<TVideoThread_Base> TVideoThread_IPx::ProtoThread() {
    std::lock_guard<std::mutex> g(FIPxLock);
    return FProto;
}

void TVideoThread_IPx::ReleaseProto() {
    std::shared_ptr<TVideoThread_Base> p;
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        p.swap(FProto);
    }
    if (!p) return;
    p->ClearEvents();
    p->StopAndTerminate();
    TVideoThread_Base::ReleaseThread(p);
}

int TVideoThread_IPx::PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
                          int Delay) {
    if (auto p = ProtoThread()) return p->PTZ(Protocol, Address, BaudRate, Command, Speed, Param, Flag, Delay);
    return TVideoThread_Base::PTZ(Protocol, Address, BaudRate, Command, Speed, Param, Flag, Delay);
}

void TVideoThread_IPx::QueryAccount() {
    if (FDirectAddress || FHost.find('.') != std::string::npos || GProxyHost.get().empty()) return;
    std::string text;
    if (!TTools_Net::HttpGet("http://" + GetProxyAddress(false) + "/api/getremote2.asp?id=" + URLEncode(FID, false), text,
                             IPxTimings().AccountMs))
        return;
    if (text.empty() || text[0] != '1') return;
    std::vector<std::string> parts;
    size_t at = 1;
    for (;;) {
        const size_t end = text.find('\x05', at);
        parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (parts.size() <= 3) return;
    const std::string user = TTools::DecryptBase64(parts[2], kv::cipher::kNameServiceKey);
    const std::string password = TTools::DecryptBase64(parts[3], kv::cipher::kNameServiceKey);
    if (user.empty()) return;
    std::lock_guard<std::recursive_mutex> g(FLock);
    FUser = user;
    FPassword = password;
}

bool TVideoThread_IPx::StartProtocolThread(const TDevIPInfo& Info) {
    if (GVerType.load() == 105) QueryAccount();
    const std::string& m = Info.Model;
    // A device stored without its sub-type has the one of its type.
    const int sub = FSubType != 0 ? FSubType : TDevTypeTable::ReadInteger(FDevType, "subtype", 0);
    std::shared_ptr<TVideoThread_Base> t;
    const std::string host = Info.Host + ":" + std::to_string(Info.Port > 0 ? Info.Port : 80);
    auto in = [&](std::initializer_list<const char*> list) {
        for (const char* x : list)
            if (m == x) return true;
        return false;
    };
    if (m == "902" || (m.empty() && sub == 3)) {
        t = std::make_shared<TVideoThread_608>(host, FUser, FPassword, true);
    } else if (m == "904" || (m.empty() && sub == 10)) {
        t = std::make_shared<TVideoThread_Vilar>(host, FDevType, FUser, FPassword, true);
    } else if (FDevType == 909 || FDevType == 911 || in({"909", "911", "912", "918", "922", "924", "926"}) ||
               (m.empty() && sub == 13)) {
        t = std::make_shared<TVideoThread_Hisi>(FDevType, true, FConnMode, true, FPassword, FUser, FID, host);
    } else if (m == "913" || (m.empty() && sub == 15)) {
        t = CreateOutsideLibThread(913, host, FUser, FPassword, FDataPort, FCtrlPort, FAlarmPort);
    } else if (m == "910" || (m.empty() && sub == 14)) {
        t = CreateOutsideLibThread(910, host, FUser, FPassword, FDataPort, FCtrlPort, FAlarmPort);
    }
    if (!t) {
        // A direct address of a type with no direct family would otherwise stay silent.
        if (FDirectAddress && m.empty()) DoStatusText("IDS_DEVNOTSUPPORT");
        return false;
    }
    // The 608 thread's errors end it for a new search, like those of the UDP families; the other
    // families' threads reconnect themselves, their errors go straight to the device.
    if (dynamic_cast<TVideoThread_608*>(t.get())) WireEvents(*t, [this](int b) { OnInnerError(b); });
    else WireEvents(*t, [this](int b) { RaiseError(b); });
    t->SetDecode(GetDecode());
    t->SetStream(GetStream());
    t->SetFrameRate(FStoredRate.load());
    ReleaseProto();
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        FProto = t;
    }
    FPathLevel = 0;
    if (FVideoWanted.load()) t->StartVideo();
    t->Resume();
    return true;
}

void TVideoThread_IPx::StartUdpFamily(const TDevIPInfo& Info) {
    // Model "906": pictures over UDP on port 28500; model "902": MO_P on port 8175.
    std::shared_ptr<TVideoThread_Base> t;
    if (Info.Model == "906") {
        auto u = std::make_shared<TVideoThread_906_UDP>(Info.Host, IPxTimings().Udp906Port, false, FID, FUser,
                                                        FPassword, true);
        u->SetDevIPInfo(Info);
        t = u;
    } else {
        auto u = std::make_shared<TVideoThread_608_UDP>(Info.Host, IPxTimings().MopPort, false, FID, FUser, FPassword,
                                                        true);
        u->SetDevIPInfo(Info);
        t = u;
    }
    WireEvents(*t, [this](int b) { OnInnerError(b); });
    t->SetDecode(GetDecode());
    t->SetStream(GetStream());
    // The 906 session asks for its pictures at this rate.
    t->SetFrameRate(FStoredRate.load());
    ReleaseProto();
    {
        std::lock_guard<std::mutex> g(FIPxLock);
        FProto = t;
    }
    if (FVideoWanted.load()) t->StartVideo();
    t->Resume();
}
