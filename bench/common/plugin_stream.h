// The P2P plug-in's exports that stream one camera's compressed frames to a callback, looked up
// in a loaded copy of the plug-in.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "dev_api.h"

namespace kvbench {

struct PluginStream {
    decltype(&dev_Init2) Init2 = nullptr;
    decltype(&dev_Unit) Unit = nullptr;
    decltype(&dev_put_IP) PutIP = nullptr;
    decltype(&dev_put_auth) PutAuth = nullptr;
    decltype(&dev_Connect) Connect = nullptr;
    decltype(&dev_DisConnect) DisConnect = nullptr;
    decltype(&dev_Start) Start = nullptr;
    decltype(&dev_Stop) Stop = nullptr;
    decltype(&dev_SetOnUnVSample) SetOnUnVSample = nullptr;

    // False when the plug-in lacks one of the exports.
    bool Load(void* lib) {
        auto sym = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        };
        sym(Init2, "dev_Init2");
        sym(Unit, "dev_Unit");
        sym(PutIP, "dev_put_IP");
        sym(PutAuth, "dev_put_auth");
        sym(Connect, "dev_Connect");
        sym(DisConnect, "dev_DisConnect");
        sym(Start, "dev_Start");
        sym(Stop, "dev_Stop");
        sym(SetOnUnVSample, "dev_SetOnUnVSample");
        return Init2 && Unit && PutIP && PutAuth && Connect && DisConnect && Start && Stop && SetOnUnVSample;
    }
    // Connects to camera id ("admin", password) through server and starts its stream to OnSample.
    template <class Callback>
    TDevHandle Open(const std::string& server, const std::string& id, const char* password, Callback OnSample,
                    void* user) {
        TDevHandle h = Init2(server.c_str());
        SetOnUnVSample(h, OnSample, user);
        PutIP(h, id.c_str(), "", 0, 0, 0, 0);
        PutAuth(h, "admin", password);
        Connect(h, 0);
        Start(h);
        return h;
    }
    void Close(TDevHandle& h) {
        SetOnUnVSample(h, nullptr, nullptr);
        Stop(h);
        DisConnect(h);
        Unit(&h);
    }
};

}  // namespace kvbench
