#include "item_queue.h"

#include <algorithm>
#include <iterator>

namespace kv::p2p {

void ItemQueue::Grow(size_t len) {
    const size_t held = items.size() + spare_.size();
    if (held >= pool_.keep) return;
    const size_t n = std::min(std::max(held, pool_.first), pool_.keep - held);
    size_t room = std::max({len, recent_.Max(), pool_.minBytes});
    room += room / 2;
    for (size_t i = 0; i < n; ++i) {
        spare_.emplace_back();
        spare_.back().data.reserve(room);
    }
}

QueueItem& ItemQueue::Emplace(size_t len) {
    if (spare_.empty()) Grow(len);
    if (spare_.empty()) {
        items.emplace_back();
    } else {
        items.splice(items.end(), spare_, spare_.begin());
        QueueItem& back = items.back();
        back.gen = 0;
        back.code = 0;
        back.status = false;
        back.data.clear();
    }
    return items.back();
}

std::list<QueueItem>::iterator ItemQueue::Drop(std::list<QueueItem>::iterator it) {
    if (items.size() + spare_.size() > pool_.keep) return items.erase(it);
    auto next = std::next(it);
    spare_.splice(spare_.begin(), items, it);
    return next;
}

void ItemQueue::Fill(QueueItem& item, const uint8_t* data, size_t len) {
    recent_.Note(len);
    ReuseAssign(item.data, data, len, recent_.Max());
}

void ItemQueue::Clear() {
    while (!items.empty()) Drop(items.begin());
    bytes = 0;
}

void ItemQueue::Trim() {
    spare_.clear();
    recent_ = RecentMax();
}

}  // namespace kv::p2p
