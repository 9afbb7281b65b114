#pragma once
// Stream thread of the device types whose camera protocol lives only in an outside library
// ("910/mpeg4zy.so", "913/DevDll_913.so"). The library's wire protocol is not known, so when the
// library is absent every call answers "not supported" as the binding does: the device shows the
// receiving text (after the lookup for an ID), never becomes connected and raises no error bit.
// The missing library is logged once per process with the loader's reason.

#include <atomic>
#include <string>

#include "devices/video_thread_base.h"

class TVideoThread_OutsideLib : public TVideoThread_Base {
public:
    // LibType: 910 or 913; Host is the device's host text ("address:port").
    TVideoThread_OutsideLib(int LibType, const std::string& Host, const std::string& User,
                            const std::string& Password, bool CreateSuspended);
    ~TVideoThread_OutsideLib() override;

    int GetVideoCodec() override { return FLibType == 910 ? 6 : 2; }
    void GetHost(std::string& Text) override;
    int GetPort() override;
    bool StartVideo() override;
    void StopVideo() override;
    // The library's full path in the program folder.
    static std::string LibraryPath(int LibType);
    // True when the library could be loaded (and was let go again).
    static bool LibraryPresent(int LibType);
    bool Available() const { return FAvailable.load(); }

protected:
    void Execute() override;

private:
    const int FLibType;
    std::string FAddress;
    int FPort = 80;
    std::atomic<bool> FVideoWanted{false};
    std::atomic<bool> FAvailable{false};
};
