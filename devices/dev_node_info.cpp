/*
 * Gives each device-tree node its identity and its info text. SetID fills an empty ID with a fresh
 * random GUID string from NewGUIDString. GetInfoText builds the node's info lines from its name,
 * ID, type caption and contact data, with each label looked up in the language file.
 */
#include "devices/dev_node_info.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "core/lang.h"
#include "devices/dev_type_table.h"

std::string NewGUIDString() {
    static std::mutex lock;
    // Seeded once and shared by every caller; the mutex keeps two threads from drawing from the
    // engine at the same time.
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t a, b;
    {
        std::lock_guard<std::mutex> g(lock);
        a = rng();
        b = rng();
    }
    // Version 4, variant 10xx, as a registry-form GUID without braces.
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char buf[40];
    // The groups come from a's high 32 bits, then two 16-bit parts of a (the last holds the
    // version nibble), then b's top 16 and low 48 bits; 36 characters plus the terminator fit in
    // 40.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                  unsigned(a & 0xFFFF), unsigned(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
}

void TDevNodeInfo::SetID(const std::string& ID) { FID = ID.empty() ? NewGUIDString() : ID; }

void TDevNodeInfo::GetInfoText(std::string& Text) const {
    // Every line after the first is preceded by "\r", so the text has no trailing separator; an
    // empty value still gives a "Label:" line.
    auto line = [&](const char* key, const std::string& value) {
        if (!Text.empty()) Text += "\r";
        Text += GetResString(key) + ":" + value;
    };
    Text.clear();
    line("IDS_INFO_CAPTION", FName);
    line("IDS_INFO_GUID", FID);
    // The type number is shown by its caption from the device-type table.
    line("IDS_INFO_DATAMODE", TDevTypeTable::Caption(FDevType));
    line("IDS_INFO_ATT_USER", FAttInfo.User);
    line("IDS_INFO_ATT_TEL", FAttInfo.Tel);
    line("IDS_INFO_ATT_USER2", FAttInfo.User2);
    line("IDS_INFO_ATT_TEL2", FAttInfo.Tel2);
    line("IDS_INFO_ATT_USER3", FAttInfo.User3);
    line("IDS_INFO_ATT_TEL3", FAttInfo.Tel3);
    line("IDS_INFO_ATT_ADDR", FAttInfo.Addr);
    line("IDS_INFO_ATT_CHECKINFO", FAttInfo.CheckInfo);
    line("IDS_INFO_ATT_MEMO", FAttInfo.Memo);
    line("IDS_INFO_ATT_DTSTART", FAttInfo.dtStart);
    line("IDS_INFO_ATT_DTEND", FAttInfo.dtEnd);
}
