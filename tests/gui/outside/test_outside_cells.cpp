// A 910 and a 913 camera with the fake libraries, each bound to a video cell of the wall: the
// cells draw the pictures the libraries deliver (910 decoded by the library, 913 JPEG by us).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <filesystem>

#include "codec/jpeg.h"
#include "core/auth_data.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "outside_fixture.h"
#include "platform/ini_file.h"

using namespace outsidetest;

namespace {

// Reads the centre pixel of the drawer's current image; a null image gives 0, so every colour
// check fails until a frame has been drawn.
QRgb Centre(TfrmRemote_Paint& cell) {
    const QImage img = cell.Renderer().GetDrawer()->GrabImage();
    return img.isNull() ? 0 : img.pixel(img.width() / 2, img.height() / 2);
}

// Waits while the UI thread runs its events and the sends to it.
bool UiWait(const std::function<bool()>& pred, int boundMs = 20000) {
    // Events are processed on each poll, so work that is sent to the UI thread runs while the test
    // waits.
    return Wait([&] {
        QCoreApplication::processEvents();
        return pred();
    }, boundMs);
}

// Each device gets the name "cell" plus its subtype, for example "cell14".
std::shared_ptr<TRemote_Dev_Base> MakeDevice(int subType, const std::string& address) {
    return outsidetest::MakeDevice(true, subType, address, "cell" + std::to_string(subType));
}

}  // namespace

TEST(OutsideCells, A910AndA913CameraDrawIntoTheirCells) {
    AppDir(true);
    LoadGlobalSettings(2);
    GCurUserRights = -1;
    MainWindow main;
    Fake f910(TDevDll_910::LibraryPath()), f913(TDevDLL_913::LibraryPath());
    ASSERT_TRUE(f910.Ok() && f913.Ok());
    f910.Get<void (*)(int)>("fake_SetConnectResult")(0);
    f910.Get<void (*)(int, int)>("fake_SetFormat")(64, 48);
    f913.Get<void (*)(int, int)>("fake_SetFormat")(80, 64);
    {
        // There are 80×64 pixels at 3 bytes each, in blue, green, red order, so every pixel is red
        // 200, green 60, blue 30.
        std::vector<uint8_t> bgr(80 * 3 * 64), jpeg;
        for (size_t i = 0; i < bgr.size(); i += 3) bgr[i] = 30, bgr[i + 1] = 60, bgr[i + 2] = 200;   // red-ish
        // The row stride is 80*3 bytes; the JPEG becomes the frame that the 913 fake hands out.
        ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 80, 64, 80 * 3, true, jpeg));
        f913.Get<void (*)(const uint8_t*, int)>("fake_SetFrame")(jpeg.data(), static_cast<int>(jpeg.size()));
    }
    auto d910 = MakeDevice(14, "127.0.0.1:8920");
    auto d913 = MakeDevice(15, "127.0.0.1:8921");
    ASSERT_TRUE(d910 && d913);
    TfrmRemote_Paint c910, c913;
    for (auto* c : {&c910, &c913}) {
        c->resize(320, 240);
        c->show();
    }
    c910.SetDevice(d910);
    c913.SetDevice(d913);
    d910->Start();
    d913->Start();
    // The thresholds leave room for JPEG loss around the encoded red 200, green 60, blue 30.
    EXPECT_TRUE(UiWait([&] {
        const QRgb p = Centre(c913);
        return qRed(p) > 150 && qGreen(p) < 110 && qBlue(p) < 80;
    })) << std::hex << Centre(c913);
    // Grey means red equals green; a red value above 0 rules out the 0 that Centre returns for an
    // empty image.
    EXPECT_TRUE(UiWait([&] {
        const QRgb p = Centre(c910);
        return qRed(p) > 0 && qRed(p) == qGreen(p);   // the fake's grey pictures
    })) << std::hex << Centre(c910);
    EXPECT_EQ(d910->GetErrorBits(), 0);
    EXPECT_EQ(d913->GetErrorBits(), 0);
    c910.SetDevice(nullptr);
    c913.SetDevice(nullptr);
    d910->Stop();
    d913->Stop();
    // Every dev_Init must be matched by a dev_Unit, and dev_Unit must have run on the test thread.
    EXPECT_TRUE(UiWait([&] { return f910.Count("dev_Unit") == f910.Count("dev_Init"); }));
    EXPECT_EQ(f910.Thread("dev_Unit"), ThisThread());
}
