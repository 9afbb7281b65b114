// Every device type of the shipped type table, started at a direct address where nothing answers,
// shows a status in its cell: a stream thread of its family or the "not supported" text.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/auth_data.h"
#include "core/encodings.h"
#include "devices/dev_type_table.h"
#include "devices/device_view.h"
#include "support/test_view.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_outside_lib.h"
#include "ext_fixture.h"
#include "platform/ini_file.h"
#include "platform/socket.h"

using exttest::Recorder;
using exttest::WaitUntil;

namespace {

using StatusView = kvtest::TestView;

// The type numbers are the section names of the type table. atoi gives 0 for a name that is not a
// number, so such names are dropped, as is anything at or above 9000.
std::vector<int> TableTypes() {
    std::vector<int> out;
    kv::IniFile t(TDevTypeTable::FileName());
    for (const auto& s : t.ReadSections()) {
        const int n = std::atoi(s.c_str());
        if (n > 0 && n < 9000) out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(ExtTypes, NoStartedDeviceStaysSilent) {
    // AppDir is called before the type table is read.
    exttest::AppDir();
    uint16_t port;
    {
        kv::TcpListener l;
        ASSERT_TRUE(l.Listen(0));
        port = l.Port();
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const auto types = TableTypes();
    // At least ten types are required, so a missing or empty table cannot pass with an empty loop.
    ASSERT_GE(types.size(), 10u);
    for (int type : types) {
        TDevRow row;
        row.name = address;
        row.devtype = type;
        row.username = address;
        row.acc = "admin";
        row.pwd = EncryptToBase64("x");
        // The sub-type comes from the type's own table entry, with 0 when it has none.
        auto dev = TRemote_Dev_Base::CreateDevice(type, TDevTypeTable::ReadInteger(type, "subtype", 0), nullptr,
                                                  address, type, &row);
        ASSERT_TRUE(dev) << type;
        StatusView view;
        dev->AttachView(&view);
        dev->Start();
        // Each type has ten seconds to show any status in its cell.
        EXPECT_TRUE(WaitUntil([&] { return view.ShownStatusCount() > 0; }, 10000)) << "type " << type << " stays silent";
        dev->DetachView(&view);
        dev->Stop();
        dev.reset();
    }
}

TEST(ExtTypes, OutsideLibrariesAreAbsentAndSoNotSupported) {
    exttest::AppDir();
    // 910 and 913 are tried at port 1 of loopback. Both must reach the receiving status with no
    // error callback, no frames and exactly one disconnect, and each reports its own codec (6 and
    // 2).
    for (int lib : {910, 913}) {
        Recorder rec;
        auto t = CreateOutsideLibThread(lib, "127.0.0.1:1", "admin", "x", 0, 0, 0);
        int errors = 0;
        t->SetOnError([&](int) { ++errors; });
        rec.Wire(*t);
        t->StartVideo();
        t->Resume();
        ASSERT_TRUE(WaitUntil([&] { return rec.HasStatus("IDS_RECEIVING"); }, 5000)) << lib;
        EXPECT_EQ(t->GetVideoCodec(), lib == 910 ? 6 : 2);
        // The stop is asked for first and then awaited for up to two seconds.
        t->StopAndTerminate();
        EXPECT_TRUE(t->WaitFor(2000));
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(rec.frames.load(), 0);
        EXPECT_EQ(rec.disconnected.load(), 1);
    }
}

TEST(ErrorTypes, TextsJoinedByCommaInBitOrder) {
    exttest::AppDir();
    // The expected texts are read through StatusTextOf, so the case table follows whatever
    // language file is loaded.
    const std::string v = StatusTextOf("IDS_ERRTYPE_VIDEO"), p = StatusTextOf("IDS_ERRTYPE_PWD"),
                      c = StatusTextOf("IDS_ERRTYPE_CONNECT"), s = StatusTextOf("IDS_ERRTYPE_CONNSERVER"),
                      o = StatusTextOf("IDS_ERRTYPE_SERVEROTHER");
    struct Case {
        int bits;
        std::string text;
    } cases[] = {
        {0, ""},
        {4, ""},   // no text of its own
        {ERRTYPE_VIDEO, v},
        {ERRTYPE_CONNECT | 4, c},
        {ERRTYPE_SERVEROTHER | ERRTYPE_VIDEO, v + "," + o},
        {ERRTYPE_VIDEO | ERRTYPE_PWD | 4 | ERRTYPE_CONNECT | ERRTYPE_CONNSERVER | ERRTYPE_SERVEROTHER,
         v + "," + p + "," + c + "," + s + "," + o},
    };
    for (const auto& k : cases) EXPECT_EQ(ErrorTypesToText(k.bits), k.text) << k.bits;
}
