// A language file ("Korvelin2.len" and its kin) as the program reads its texts: every key of
// every section through the escapes, and the lookups of the text cache.
#include <cstddef>
#include <cstdint>

#include "core/lang.h"
#include "core/settings.h"
#include "fuzz_folder.h"
#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string& dir = kvfuzz::Folder("lang");
    static bool once = [&] {
        GAppPath = dir.c_str();
        GAppExeName = "Korvelin2";
        GLangCode = "en";
        return true;
    }();
    (void)once;
    if (!kvfuzz::WriteInput(dir + "Korvelin2.len", data, size)) return 0;
    FreeLangCache();
    {
        kv::IniFile ini(dir + "Korvelin2.len");
        for (const std::string& s : ini.ReadSections())
            for (const std::string& k : ini.ReadSection(s)) {
                // Texts are formats the program fills in: outside data must never run as one.
                std::string text = ReadLangString(ini, s, k, "");
                (void)kv::FormatText(text, {kv::FmtArg(7), kv::FmtArg(2.5), kv::FmtArg("x")});
            }
        for (const std::string& k : ini.ReadSection("StrRes")) (void)GetResString(k);
    }
    (void)GetResString("IDS_WARNING");
    (void)kv::FormatResString("IDS_LOG_ONCONNECT", {kv::FmtArg(1), kv::FmtArg("x")});
    return 0;
}
