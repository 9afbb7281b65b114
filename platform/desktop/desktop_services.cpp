/*
 * Holds the process-wide current DesktopServices and falls back to a Qt implementation built on
 * first use, plus two helpers the Qt implementation calls. Desktop() reads an atomic pointer that
 * SetDesktop() writes, so a test can swap services without a lock; the pointer is not owned and
 * must outlive its use. ConvertWindowsFilter turns Windows filter strings into Qt's filter text,
 * and AutostartEntryPath locates the XDG autostart file.
 */
#include "platform/desktop/desktop_services.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/desktop/qt_desktop_services.h"
#include "platform/paths.h"

namespace kv {
namespace {

std::atomic<DesktopServices*> gCurrent{nullptr};

// The function-local static is initialised once, even with concurrent first calls, and is not
// deleted here, so its destructor does not run at exit.
DesktopServices* BuiltIn() {
    // Made on first use and kept for the whole process (its tray icon belongs to the application).
    static QtDesktopServices* services = new QtDesktopServices;
    return services;
}

// Strips blanks and tabs only; an all-blank string gives "".
std::string Trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

DesktopServices& Desktop() {
    DesktopServices* d = gCurrent.load();
    return d ? *d : *BuiltIn();
}

void SetDesktop(DesktopServices* services) { gCurrent.store(services); }

// Splits on '|' into description/pattern pairs; a trailing unpaired part is dropped, and an empty
// filter gives "". Example: "Text|*.txt; *.log|All|*" gives "Text (*.txt *.log);;All (*)".
std::string ConvertWindowsFilter(const std::string& filter) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= filter.size()) {
        size_t bar = filter.find('|', pos);
        parts.push_back(filter.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    std::string out;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string desc = Trimmed(parts[i]);
        std::string patterns;
        size_t p = 0;
        const std::string& pat = parts[i + 1];
        while (p <= pat.size()) {
            size_t semi = pat.find(';', p);
            std::string one = Trimmed(pat.substr(p, semi == std::string::npos ? std::string::npos : semi - p));
            if (!one.empty()) patterns += (patterns.empty() ? "" : " ") + one;
            if (semi == std::string::npos) break;
            p = semi + 1;
        }
        // A pair whose patterns are all blank is skipped entirely.
        if (patterns.empty()) continue;
        if (!out.empty()) out += ";;";
        // A description that already shows its patterns in brackets is kept as it is.
        if (desc.find('(') != std::string::npos && desc.back() == ')') {
            // The text in brackets is replaced by the real patterns: "Images (*.png)" with
            // "*.png;*.jpg" gives "Images (*.png *.jpg)".
            out += desc.substr(0, desc.rfind('(')) + "(" + patterns + ")";
        } else {
            // An empty description shows the patterns twice: "|*.a" gives "*.a (*.a)".
            out += (desc.empty() ? patterns : desc) + " (" + patterns + ")";
        }
    }
    return out;
}

std::string AutostartEntryPath(const std::string& name) {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config; with no usable HOME the
    // result is "".
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return {};
        base = JoinPath(home, ".config");
    }
    std::string file = SafeFileName(name);
    if (file.empty()) return {};
    return JoinPath(base, "autostart", file + ".desktop");
}

}  // namespace kv
