#pragma once
// Binds the search library of kind-4 devices, "909/DVSNETClient.so" in the program folder. A
// missing library leaves every search without effect. Found servers reach the handler as kind-4
// records on the library's thread; the handler must hand them on (the finder posts a copy).

#include <functional>
#include <memory>
#include <string>

#include "devices/discovery/dev_info.h"
#include "devices/discovery/lan_search.h"
#include "platform/dyn_lib.h"

class TFind_Hisi {
public:
    using THandler = std::function<void(const TDevInfo& Info)>;
    explicit TFind_Hisi(THandler Handler, const std::string& LibraryPath = "");
    ~TFind_Hisi();   // stops the search (joining the library's thread), then unloads
    TFind_Hisi(const TFind_Hisi&) = delete;
    TFind_Hisi& operator=(const TFind_Hisi&) = delete;

    bool Loaded() const { return FLib.Loaded(); }
    // Asks the library to search Net's broadcast address and the family's port.
    void Search(const TLanSearchNet& Net);
    // The record a found server gives (the library's callback arguments).
    static TDevInfo MakeInfo(const char* Name, const char* Ip, const uint8_t* Mac, uint16_t HttpPort, uint16_t Port2,
                             const char* Mask, const char* Gateway, const char* Address2, const char* Dns,
                             uint16_t Value12, uint32_t Value13, int32_t Dhcp);

private:
    static void OnServerFound(intptr_t, const char* name, intptr_t, const char* ip, const uint8_t* mac,
                              uint16_t httpPort, uint16_t port2, const char* mask, const char* gateway,
                              const char* address2, const char* dns, uint16_t value12, uint32_t value13, int32_t dhcp,
                              void* user);
    kv::DynLib FLib;
    THandler FHandler;
};
