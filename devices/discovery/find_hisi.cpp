/*
 * Loads a shared search library at construction and runs kind-4 searches through it. Search looks
 * up the library's entry points and passes the static OnServerFound together with this object as
 * the user pointer. The library calls back once per found server, and MakeInfo turns those
 * arguments into a TDevInfo for the handler. The destructor calls the library's stop function
 * before unloading, because the callback lives inside this object.
 */
#include "devices/discovery/find_hisi.h"

#include "core/settings.h"
#include "devices/discovery/lan_search.h"
#include "platform/paths.h"

namespace {
using TFoundProc = void (*)(intptr_t, const char*, intptr_t, const char*, const uint8_t*, uint16_t, uint16_t,
                            const char*, const char*, const char*, const char*, uint16_t, uint32_t, int32_t, void*);
using TSearchFn = int32_t (*)(int32_t, int32_t, TFoundProc, void*, intptr_t);
using TStopFn = void (*)();
using TSetAddrFn = void (*)(uint32_t, uint16_t);
// The library may pass null for any text, and constructing std::string from a null pointer is
// undefined, so null becomes an empty string.
std::string Str(const char* p) { return p ? std::string(p) : std::string(); }
}  // namespace

TFind_Hisi::TFind_Hisi(THandler Handler, const std::string& LibraryPath) : FHandler(std::move(Handler)) {
    // An empty LibraryPath selects the default file under GAppPath.
    const std::string path = LibraryPath.empty() ? GAppPath.get() + "909/DVSNETClient.so" : LibraryPath;
    FLib.Load(path);
}

TFind_Hisi::~TFind_Hisi() {
    // The stop function is looked up by name and called only when the library exports it.
    if (auto stop = FLib.Function<TStopFn>("DVSNET_StopSearch")) stop();
    FLib.Unload();
}

void TFind_Hisi::Search(const TLanSearchNet& Net) {
    auto search = FLib.Function<TSearchFn>("DVSNET_SearchServers");
    if (!search) return;
    // Our library searches where the other families do (optional: absent in other builds).
    if (auto set = FLib.Function<TSetAddrFn>("DVSNET_SetSearchAddress"))
        set(Net.Broadcast, Net.PortDvsnet);
    // Passing this as the user pointer is how the static callback reaches FHandler, so the object
    // must outlive the running search.
    search(3000, 1, &TFind_Hisi::OnServerFound, this, 0);
}

TDevInfo TFind_Hisi::MakeInfo(const char* Name, const char* Ip, const uint8_t* Mac, uint16_t HttpPort, uint16_t Port2,
                              const char* Mask, const char* Gateway, const char* Address2, const char* Dns,
                              uint16_t Value12, uint32_t Value13, int32_t Dhcp) {
    TDevInfo r;
    r.SearchKind = 4;
    // A null Mac leaves MacText as it was, and MacKey is then normalized from that value.
    if (Mac) r.MacText = MacToHex(Mac);
    r.MacKey = NormalizeMac(r.MacText);
    r.DevName = Str(Name);
    r.IP = Str(Ip);
    r.Mask = Str(Mask);
    r.Gateway = Str(Gateway);
    r.Address2 = Str(Address2);
    r.HttpPort = HttpPort;
    r.Port2 = Port2;
    r.Port3 = Value12;
    r.Value13 = static_cast<int32_t>(Value13);
    r.Dns1 = Str(Dns);
    // Only the exact value 1 gives NetMode 1; any other value, such as 0 or 2, gives 2.
    r.NetMode = Dhcp == 1 ? 1 : 2;
    return r;
}

void TFind_Hisi::OnServerFound(intptr_t, const char* name, intptr_t, const char* ip, const uint8_t* mac,
                               uint16_t httpPort, uint16_t port2, const char* mask, const char* gateway,
                               const char* address2, const char* dns, uint16_t value12, uint32_t value13, int32_t dhcp,
                               void* user) {
    auto* self = static_cast<TFind_Hisi*>(user);
    if (!self || !self->FHandler) return;
    // Exceptions from the handler are swallowed so that none unwinds into the library's frames.
    try {
        self->FHandler(MakeInfo(name, ip, mac, httpPort, port2, mask, gateway, address2, dns, value12, value13, dhcp));
    } catch (...) {
    }
}
