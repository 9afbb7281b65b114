#include "platform/dyn_lib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace kv {

namespace {

// The loader runs a library's constructors inside dlopen and its destructors inside dlclose, one
// call at a time, under a lock of its own the race checker cannot see: a library closed on one
// thread and opened again on another (at the same address) would look to it as two threads
// writing the same globals. Taking our own lock around both says the same order where it sees it.
std::mutex& LoaderLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

class DynLibHandle {
public:
    explicit DynLibHandle(void* h) : handle(h) {}
    ~DynLibHandle() {
        if (!handle) return;
        std::lock_guard<std::mutex> loader(LoaderLock());
        ::dlclose(handle);
    }
    void* handle;
};

namespace {

std::mutex gLibMutex;
// One entry per loaded path; the count says how many DynLib objects hold it.
struct Entry {
    std::shared_ptr<DynLibHandle> handle;
    int refs = 0;
};
std::map<std::string, Entry>& Libs() {
    static auto* libs = new std::map<std::string, Entry>;
    return *libs;
}

}  // namespace

DynLib& DynLib::operator=(DynLib&& o) noexcept {
    if (this != &o) {
        Unload();
        handle_ = std::move(o.handle_);
        path_ = std::move(o.path_);
        error_ = std::move(o.error_);
        o.handle_.reset();
    }
    return *this;
}

bool DynLib::Load(const std::string& path) {
    Unload();
    error_.clear();
    if (path.empty() || path.front() != '/') {
        // Only a full path: a bare name would be looked up along the search path.
        error_ = "not a full path: " + path;
        return false;
    }
    std::lock_guard<std::mutex> lock(gLibMutex);
    Entry& e = Libs()[path];
    if (!e.handle) {
        std::lock_guard<std::mutex> loader(LoaderLock());
        ::dlerror();
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* err = ::dlerror();
            error_ = err ? err : "cannot load";
            Libs().erase(path);
            return false;
        }
        e.handle = std::make_shared<DynLibHandle>(h);
        e.refs = 0;
    }
    ++e.refs;
    handle_ = e.handle;
    path_ = path;
    return true;
}

void DynLib::Unload() {
    if (!handle_) return;
    std::shared_ptr<DynLibHandle> last;
    {
        std::lock_guard<std::mutex> lock(gLibMutex);
        auto it = Libs().find(path_);
        if (it != Libs().end() && --it->second.refs <= 0) {
            last = std::move(it->second.handle);
            Libs().erase(it);
        }
        handle_.reset();
    }
    last.reset();  // dlclose outside the lock: the library's destructors may load others
    path_.clear();
}

void* DynLib::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return ::dlsym(handle_->handle, name);
}

int DynLib::RefCount(const std::string& path) {
    std::lock_guard<std::mutex> lock(gLibMutex);
    auto it = Libs().find(path);
    return it == Libs().end() ? 0 : it->second.refs;
}

}  // namespace kv
