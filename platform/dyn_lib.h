#pragma once
// Shared-object loader by full path (dlopen RTLD_NOW|RTLD_LOCAL). Every DynLib on the same path
// shares one handle; the object is unloaded when the last one is released. The process's current
// directory is never changed.

#include <memory>
#include <string>

namespace kv {

class DynLibHandle;  // shared per path

class DynLib {
public:
    DynLib() = default;
    explicit DynLib(const std::string& path) { Load(path); }
    ~DynLib() { Unload(); }
    DynLib(DynLib&&) noexcept = default;
    DynLib& operator=(DynLib&&) noexcept;
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    // Loads (or shares) the library; releases one held before. False with Error() on failure.
    bool Load(const std::string& path);
    void Unload();
    bool Loaded() const { return handle_ != nullptr; }
    // Address of an exported symbol, or null.
    void* Symbol(const char* name) const;
    template <typename Fn>
    Fn Function(const char* name) const { return reinterpret_cast<Fn>(Symbol(name)); }

    // Holds the library loaded, past this object's own release, for as long as the result lives.
    std::shared_ptr<void> Hold() const { return handle_; }

    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }

    // How many DynLib objects hold the library at path (0 = not loaded by us).
    static int RefCount(const std::string& path);

private:
    std::shared_ptr<DynLibHandle> handle_;
    std::string path_;
    std::string error_;
};

}  // namespace kv
