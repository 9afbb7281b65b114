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
        if (spareBytes_ + room > pool_.keepBytes) continue;   // made when used (ReuseAssign)
        spare_.back().data.reserve(room);
        spareBytes_ += spare_.back().data.capacity();
    }
}

QueueItem& ItemQueue::Emplace(size_t len) {
    if (spare_.empty()) Grow(len);
    if (spare_.empty()) {
        // Freed once read: room for more than itself would only be address space held meanwhile.
        items.emplace_back();
        items.back().data.reserve(len);
    } else {
        items.splice(items.end(), spare_, spare_.begin());
        QueueItem& back = items.back();
        spareBytes_ -= back.data.capacity();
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
    if (spareBytes_ + it->data.capacity() > pool_.keepBytes) std::vector<uint8_t>().swap(it->data);
    spareBytes_ += it->data.capacity();
    spare_.splice(spare_.begin(), items, it);
    return next;
}

void ItemQueue::Fill(QueueItem& item, const uint8_t* data, size_t len) {
    recent_.Note(len);
    // A node without a buffer (its buffer given back to hold the spares to keepBytes, or none made
    // for it) gets room for this item only: room for the largest recent one would be given back
    // again when it returns, at every item.
    ReuseAssign(item.data, data, len, item.data.capacity() == 0 ? len : recent_.Max());
}

void ItemQueue::Clear() {
    while (!items.empty()) Drop(items.begin());
    bytes = 0;
}

void ItemQueue::Trim() {
    spare_.clear();
    spareBytes_ = 0;
    recent_ = RecentMax();
}

}  // namespace kv::p2p
