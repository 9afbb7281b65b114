#pragma once
// What the P2P camera pages and forms share: their own binding of a camera plug-in (made once,
// torn down before the owner goes), bounded waits that keep the UI responsive, and the time-outs
// of those waits (production values by default, shortened by tests).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include "platform/tunable.h"

class TDevDll;

namespace kv {

struct TP2PTimeouts {
    kv::Tunable<int> ConnectMs = 60000;       // the pages and the Wi-Fi form wait this long for the connection
    kv::Tunable<int> ListMs = 60000;          // the Wi-Fi scan list
    kv::Tunable<int> WifiSetMs = 5000;        // the Wi-Fi setting's result
    kv::Tunable<int> PwdConnectMs = 10000;    // the password form's connection
    kv::Tunable<int> PwdResultMs = 30000;     // the password change's result
    kv::Tunable<int> FirmwareMs = 20000;      // one request to the firmware service
};
const TP2PTimeouts& P2PTimeouts();
void SetP2PTimeouts(const TP2PTimeouts& T);   // zero fields keep their production values

// Processes events until Pred answers true or Ms have passed; answers Pred's last value.
bool WaitUntil(const std::function<bool()>& Pred, int Ms);

// A handler running on a plug-in thread hands its data to the UI thread through this: the owner
// sets a target object, and clears it before it goes; a post after that is dropped.
class TUiPost {
public:
    void SetTarget(QObject* Target);
    // False (dropped) when no target is set or too many posts wait already: a camera that floods
    // cannot fill the UI thread's queue.
    bool Post(std::function<void()> Fn);
    static constexpr int kMaxWaiting = 256;

private:
    std::mutex FLock;
    QPointer<QObject> FTarget;
    std::shared_ptr<std::atomic<int>> FWaiting = std::make_shared<std::atomic<int>>(0);
};

// A binding of the plug-in of Type for one camera ID: Init with the P2P server, PutAuth, PutIP.
// Null when the plug-in could not be loaded or initialised (the caller reports it as a failed
// connection).
std::unique_ptr<TDevDll> MakeP2PBinding(int Type, const std::string& User, const std::string& Pwd, const std::string& ID);
// Removes the handlers, disconnects and unloads; safe on null.
void ReleaseP2PBinding(std::unique_ptr<TDevDll>& Dll);
// Connect(0) after DisConnect; on a negative answer shows "IDS_ERR_ACCESSAUTH" (-10) or
// "IDS_ERR_CONNECT_DEV" and answers false.
bool ConnectP2P(TDevDll* Dll, class QWidget* Parent);

// Little-endian fields of the camera's blocks, bounded by the block.
int32_t BlockI32(const std::vector<uint8_t>& B, size_t Off);
void PutBlockI32(std::vector<uint8_t>& B, size_t Off, int32_t V);
// A zero-terminated text of at most Width bytes at Off (cut at the block's end).
std::string BlockText(const std::vector<uint8_t>& B, size_t Off, size_t Width);
// Writes Text zero-filled into Width bytes; false (nothing written) when it does not fit with
// its terminating zero.
bool PutBlockText(std::vector<uint8_t>& B, size_t Off, size_t Width, const std::string& Text);

}  // namespace kv
