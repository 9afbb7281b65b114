// Capability tables: the worked examples of firmware versions, flag words and short records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/dev_func.h"

namespace {

// Record lays out a device-info record: the version text at offset 0 (at most 243 bytes, so a zero
// always follows within the first 244), the flag word at 244 in host byte order, and the second
// text at 248 (at most 31 bytes). The buffer is built at least 312 bytes long and then cut to len,
// so a short len removes fields from the end; len 247, for example, keeps only three bytes of the
// flag word.
std::vector<uint8_t> Record(const std::string& version, uint32_t flags, const std::string& second = "",
                            size_t len = 312) {
    std::vector<uint8_t> r(std::max<size_t>(len, 312), 0);
    std::memcpy(r.data(), version.data(), std::min<size_t>(version.size(), 243));
    std::memcpy(r.data() + 244, &flags, 4);
    std::memcpy(r.data() + 248, second.data(), std::min<size_t>(second.size(), 31));
    // Resizing after all fields are written turns a short record into a truncated full one rather
    // than a shifted layout.
    r.resize(len);
    return r;
}

}  // namespace

// Each case loads one record whose flag word has every bit up to 0x7FFFFFFF set. The cases show a
// negative series ("3.-2.5.0" gives -2), a version of two fields ("3.12" gives 12) and an empty
// version (series 0).
TEST(DevFunc, WorkedVersionExamples) {
    struct Case {
        const char* version;
        int series, cls;
        bool resOnly, matching, fixed;
    };
    const std::vector<Case> cases = {
        {"3.5.10.2", 5, 2, true, true, false},   {"3.57.200.1", 57, 0, false, false, true},
        {"3.6.128.0", 6, 2, true, false, true},  {"3.65.41.0", 65, 0, false, true, false},
        {"3.0.0.0", 0, 2, true, true, true},     {"3.100.5.0", 100, 1, true, false, false},
        {"3.-2.5.0", -2, 1, true, false, false}, {"3.12", 12, 0, false, false, false},
        {"", 0, 2, false, true, true},
    };
    for (const auto& c : cases) {
        // A new object per case, so nothing from the previous record carries over.
        auto f = CreateDevFuncForType(922);
        const auto r = Record(c.version, 0x7FFFFFFF);
        f->LoadDevInfo(r.data(), r.size());
        // The cast assumes type 922 is built as a TDevFunc_925, the class that offers
        // GetSeriesNumber.
        auto* p = static_cast<TDevFunc_925*>(f.get());
        EXPECT_EQ(p->GetSeriesNumber(), c.series) << c.version;
        EXPECT_EQ(f->GetModelClass(), c.cls) << c.version;
        EXPECT_EQ(f->IsResolutionOnlyModel(), c.resOnly) << c.version;
        EXPECT_EQ(f->HasSensorMatching(), c.matching) << c.version;
        EXPECT_EQ(f->HasFixedSensors(), c.fixed) << c.version;
    }
}

TEST(DevFunc, FlagWordsAndTexts) {
    auto f = CreateDevFuncForType(922);
    // Before any record: every bit test True, class 0, fixed sensors and matching (series 0).
    EXPECT_TRUE(f->HasCapBit(0x8000));
    EXPECT_EQ(f->GetModelClass(), 0);
    EXPECT_TRUE(f->HasFixedSensors());
    // The same object is reloaded, so each LoadDevInfo replaces the previous record. With no
    // second text, both an all-set and an all-clear flag word leave every tested bit reported as
    // set.
    for (uint32_t flags : {0x7FFFFFFFu, 0u}) {
        const auto r = Record("3.5.1.0", flags);
        f->LoadDevInfo(r.data(), r.size());
        EXPECT_TRUE(f->HasCapBit(0x40000000)) << flags;
        EXPECT_TRUE(f->HasCapBit(0x8000)) << flags;
    }
    // Only once the record carries a second text does the flag word count: bit 0x40000000 is set,
    // so it answers true, and 0x8000 is clear, so it answers false.
    const auto r = Record("3.5.1.0", 0x40000000, "V2");
    f->LoadDevInfo(r.data(), r.size());
    EXPECT_TRUE(f->HasCapBit(0x40000000));
    EXPECT_FALSE(f->HasCapBit(0x8000));
    EXPECT_TRUE(f->HasSecondText());
    EXPECT_EQ(static_cast<TDevFunc_925*>(f.get())->SecondText(), "V2");
}

// Type 918 gets a different set of defaults from type 922: no sensor matching and no second text.
TEST(DevFunc, BaseSetOfOtherTypes) {
    auto f = CreateDevFuncForType(918);
    EXPECT_EQ(f->GetModelClass(), 0);
    EXPECT_TRUE(f->HasCapBit(0x8000));
    EXPECT_TRUE(f->IsResolutionOnlyModel());
    EXPECT_FALSE(f->HasSensorMatching());
    EXPECT_FALSE(f->HasSecondText());
    // A null record of length zero is accepted and moves the model class from 0 to -1.
    f->LoadDevInfo(nullptr, 0);
    EXPECT_EQ(f->GetModelClass(), -1);
    EXPECT_TRUE(f->IsSeriesA());
    EXPECT_FALSE(f->IsSeriesB());
}

TEST(DevFunc, ShortRecordsAreReadWithinTheirLength) {
    // The lengths straddle the field borders: 247 ends inside the flag word, 248 holds it whole,
    // 279 (248 + 31) ends right after the second text, and 312 is the full record.
    for (size_t len : {0u, 100u, 247u, 248u, 279u, 312u}) {
        // A version without terminator filling the whole text area.
        std::vector<uint8_t> r(len, '7');
        auto f = CreateDevFuncForType(922);
        f->LoadDevInfo(r.data(), r.size());
        auto* p = static_cast<TDevFunc_925*>(f.get());
        // Even with no terminator in the text area, the version read stops at 244 bytes or at the
        // record's end.
        EXPECT_LE(p->Version().size(), 244u) << len;
        // Below 248 bytes the flag word is incomplete and is ignored.
        if (len < 248) {
            EXPECT_TRUE(f->HasCapBit(0x8000)) << len;   // no flag word: everything
        }
    }
}
