/*
 * Holds the one registered keeper under a mutex; a getter's shared copy keeps a keeper alive after
 * it is replaced or cleared.
 */
#include "devices/port_map_keeper.h"

#include <mutex>

namespace {
std::mutex gKeeperLock;
std::shared_ptr<TPortMapKeeperIntf> gKeeper;
}  // namespace

void SetPortMapKeeper(std::shared_ptr<TPortMapKeeperIntf> Keeper) {
    std::lock_guard<std::mutex> g(gKeeperLock);
    gKeeper = std::move(Keeper);
}

std::shared_ptr<TPortMapKeeperIntf> GetPortMapKeeper() {
    std::lock_guard<std::mutex> g(gKeeperLock);
    return gKeeper;
}
