// Devices of the other protocol families made by CreateDevice: an MJPEG camera at a direct
// address streams into a cell through the dispatcher; a 608 device records through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "camsim/cam608.h"
#include "camsim/mjpeg_camera.h"
#include "codec/avi_reader2.h"
#include "codec/dib.h"
#include "core/encodings.h"
#include "devices/device_view.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_base.h"
#include "core/auth_data.h"
#include "ext_fixture.h"
#include "platform/ini_file.h"
#include "support/stored_device.h"
#include "support/test_view.h"

using exttest::WaitUntil;

namespace {

using View = kvtest::TestView;

std::shared_ptr<TRemote_Dev_Base> MakeDevice(int type, const std::string& address, const std::string& password,
                                             int subType = -1) {
    const std::string& dir = exttest::AppDir();   // before the type table is read
    return kvtest::MakeStoredDevice(
        dir,
        {.Type = type,
         .SubType = subType >= 0 ? subType : TDevTypeTable::ReadInteger(type, "subtype", 0),
         .ID = address,
         .Address = address,
         .Password = password,
         .Settings = [subType](kv::IniFile& ini) {
             ini.WriteInteger("Global", "TCPMode", 0);
             if (subType >= 0) ini.WriteInteger("Global", "SubType", subType);
         }});
}

// A camera of the 608 family and a device at its address, started, with the cell attached when
// Watched; stopped at the end of the scope.
struct Running608 {
    camsim::Cam608 cam;
    std::shared_ptr<TRemote_Dev_Base> dev;
    View view;
    bool watched;
    // Fault: a camsim fault set before the device starts ("" none).
    Running608(int type, int subType, bool Watched, const char* fault = "") : watched(Watched) {
        camsim::Cam608Config cfg;
        cfg.password = "secret";
        if (!cam.Start(cfg)) return;
        if (*fault) cam.Fault(fault);
        dev = MakeDevice(type, cam.Address(), "secret", subType);
        if (!dev) return;
        if (watched) dev->AttachView(&view);
        dev->Start();
    }
    ~Running608() {
        if (!dev) return;
        if (watched) dev->DetachView(&view);
        dev->Stop();
        dev.reset();
    }
    bool Asked(const std::string& prefix) {
        for (const auto& r : cam.HttpRequests())
            if (r.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

}  // namespace

TEST(ExtDevice, MjpegCameraStreamsIntoTheCell) {
    camsim::MjpegCamera cam;
    camsim::MjpegCameraConfig cfg;
    cfg.password = "secret";
    ASSERT_TRUE(cam.Start(cfg));
    auto dev = MakeDevice(904, cam.Address(), "secret");
    ASSERT_TRUE(dev);
    View view;
    dev->AttachView(&view);
    dev->Start();
    EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; }, 30000));
    if (view.frames.load() < 5)
        for (auto& s : view.statuses) ADD_FAILURE() << "status: " << s << " requests " << cam.Requests().size();
    EXPECT_EQ(view.width.load(), 320);
    EXPECT_EQ(view.height.load(), 240);
    EXPECT_EQ(dev->GetVideoCodec(), 2);
    dev->DetachView(&view);
    dev->Stop();
    dev.reset();
}

TEST(ExtDevice, Camera608StreamsIntoTheCellAndTakesPtz) {
    // A PTZ camera at a direct address with the 608 sub-type.
    Running608 r(902, 3, true);
    ASSERT_TRUE(r.dev);
    EXPECT_TRUE(WaitUntil([&] { return r.view.frames.load() >= 5; }, 30000));
    EXPECT_EQ(r.view.width.load(), 320);
    EXPECT_EQ(r.dev->GetVideoCodec(), 2);
    r.dev->PTZCommand(2, 0, 0, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return r.Asked("GET /decoder_control.cgi?command=6 "); }, 10000));
}

TEST(ExtDevice, TableSubTypesOf902And903ShowThe608Camera) {
    // A direct address chooses by the table's sub-type: both reach the 608 family, and the 638
    // class (903) decodes its JPEG pictures as the IPx class (902) does.
    for (int type : {902, 903}) {
        SCOPED_TRACE(type);
        camsim::Cam608 cam;
        camsim::Cam608Config cfg;
        cfg.password = "secret";
        ASSERT_TRUE(cam.Start(cfg));
        auto dev = MakeDevice(type, cam.Address(), "secret");
        ASSERT_TRUE(dev);
        View view;
        dev->AttachView(&view);
        dev->Start();
        EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; }, 30000));
        EXPECT_EQ(view.width.load(), 320);
        EXPECT_EQ(view.height.load(), 240);
        EXPECT_EQ(dev->GetVideoCodec(), 2);
        EXPECT_FALSE(view.StatusContains(StatusTextOf("IDS_DEVNOTSUPPORT")));
        dev->DetachView(&view);
        dev->Stop();
        dev.reset();
    }
}

TEST(ExtDevice, RecordingOfA608DeviceThroughTheDispatcherWritesTheFile) {
    // The 608 stream keeps no recording of its own: the dispatcher writes the pictures that pass.
    camsim::Cam608 cam;
    camsim::Cam608Config cfg;
    cfg.password = "secret";
    ASSERT_TRUE(cam.Start(cfg));
    auto dev = MakeDevice(903, cam.Address(), "secret");
    ASSERT_TRUE(dev);
    View view;
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 2; }, 30000));
    auto thread = dev->GetThread();
    ASSERT_TRUE(thread);
    const std::string file = exttest::AppDir() + "rec608.avi";
    EXPECT_FALSE(thread->StartRecord(2, file, false, "cam")) << "no third slot";
    ASSERT_TRUE(thread->StartRecord(0, file, false, "Gate 608"));
    const int at = view.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 6; }, 30000));
    EXPECT_TRUE(thread->StopRecord(0));
    EXPECT_FALSE(thread->StopRecord(0)) << "nothing runs any more";
    dev->DetachView(&view);
    dev->Stop();
    dev.reset();

    TAviReader2 avi;
    ASSERT_TRUE(avi.Open(file));
    EXPECT_EQ(avi.VideoHandler(), static_cast<int32_t>(kv::FourCC("MJPG")));
    EXPECT_EQ(avi.VideoFormat().biWidth, 320);
    EXPECT_GE(avi.VideoFrames(), 4);
    int size = 0, index = 0;
    const uint8_t* first = avi.ReadVideoFrame(size, index);
    ASSERT_TRUE(first);
    ASSERT_GT(size, 2);
    EXPECT_EQ(first[0], 0xFF);
    EXPECT_EQ(first[1], 0xD8);
    EXPECT_EQ(avi.ReadTextValue("DEVNAME:"), "Gate 608");
}

// Nobody watches the camera: the snapshot comes from the camera itself, asked through the
// device's stream thread. The camera streams no pictures, so none can have come in first.
TEST(ExtDevice, UnwatchedCameraOfThe608FamilyGivesASnapshot) {
    for (int type : {902, 903}) {
        SCOPED_TRACE(type);
        Running608 r(type, -1, false, "stallmedia");
        ASSERT_TRUE(r.dev);
        std::shared_ptr<const TDevPicture> pic;
        EXPECT_TRUE(WaitUntil([&] { return (pic = r.dev->GetSnapshot(false)) != nullptr; }, 20000));
        if (pic) {
            EXPECT_EQ(pic->Header.biWidth, 320);
            EXPECT_EQ(std::abs(pic->Header.biHeight), 240);
        }
        EXPECT_TRUE(r.Asked("GET /Snapshot.cgi HTTP/1.1\r\n"));
    }
}

// A timed action of a camera of the 608 family goes through the device's stream thread to the
// camera.
TEST(ExtDevice, TimedActionReachesThe608CameraThroughItsThread) {
    Running608 r(902, 3, true);
    ASSERT_TRUE(r.dev);
    ASSERT_TRUE(WaitUntil([&] { return r.view.frames.load() >= 1; }, 30000));
    EXPECT_TRUE(r.dev->RunAct(0, "4"));
    EXPECT_TRUE(WaitUntil([&] { return r.Asked("GET /camera_control.cgi?param=3&value=4 HTTP/1.1\r\nAccept: text/*\r\n"); },
                          10000));
}
