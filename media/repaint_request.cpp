#include "media/repaint_request.h"

#include <mutex>
#include <vector>

#include "platform/qt/post_call.h"

namespace kv {
namespace {

class TRepaintEvent : public QEvent {
public:
    TRepaintEvent() : QEvent(Kind()) { InFlight().fetch_add(1, std::memory_order_relaxed); }
    // Counted until freed, not until handled: Qt frees the requests of a view that goes away
    // without delivering them.
    ~TRepaintEvent() override { InFlight().fetch_sub(1, std::memory_order_relaxed); }
    // Requests of every view made and not yet freed, the one being handled included.
    static std::atomic<int>& InFlight() {
        static std::atomic<int> count{0};
        return count;
    }
    static QEvent::Type Kind() {
        static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    static void* operator new(size_t size) {
        Pool& pool = Blocks();
        {
            std::lock_guard<std::mutex> lk(pool.lock);
            if (!pool.free.empty()) {
                void* block = pool.free.back();
                pool.free.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }
    static void operator delete(void* block) {
        Pool& pool = Blocks();
        std::lock_guard<std::mutex> lk(pool.lock);
        pool.free.push_back(block);
    }

private:
    struct Pool {
        std::mutex lock;
        std::vector<void*> free;
    };
    static Pool& Blocks() {
        static Pool* pool = [] {
            auto* p = new Pool;   // kept for the process: events may be freed at its very end
            p->free.reserve(256);
            return p;
        }();
        return *pool;
    }
};

}  // namespace

void RepaintRequest::Post(QObject* target) {
    if (pending_.exchange(true)) return;
    PostEvent(target, new TRepaintEvent);
}

bool RepaintRequest::Handle(QEvent* e, QWidget* box) {
    if (e->type() != TRepaintEvent::Kind()) return false;
    pending_ = false;
    if (!box) return true;
    if (TRepaintEvent::InFlight().load(std::memory_order_relaxed) > 1) box->update();
    else box->repaint();
    return true;
}

}  // namespace kv
