// The USB output box: counted opens, its connect event, and a box found by a later open.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "alarms/usb_gpio.h"

namespace {

// The fake library's call log, read through its own exports.
class FakeLog {
public:
    FakeLog() : h_(dlopen(KV_FAKE_USBGPIO, RTLD_NOW)) {
        if (h_) {
            log_ = reinterpret_cast<const char* (*)()>(dlsym(h_, "fake_usbgpio_log"));
            clear_ = reinterpret_cast<void (*)()>(dlsym(h_, "fake_usbgpio_clear"));
            clear_();
        }
    }
    ~FakeLog() {
        if (h_) dlclose(h_);
    }
    bool Ok() const { return log_ && clear_; }
    std::string Text() const { return log_(); }

private:
    void* h_;
    const char* (*log_)() = nullptr;
    void (*clear_)() = nullptr;
};

}  // namespace

TEST(UsbGpio, TwoOpensAndOneCloseKeepTheBoxOpen) {
    FakeLog log;
    ASSERT_TRUE(log.Ok());
    int connects = 0;
    {
        TUsbGpio box(KV_FAKE_USBGPIO);
        box.SetOnConnect([&](TUsbGpio* sender, bool connected) {
            EXPECT_EQ(sender, &box);
            EXPECT_TRUE(connected);
            ++connects;
        });
        ASSERT_TRUE(box.Open());
        ASSERT_TRUE(box.Open());
        box.Close();
        EXPECT_TRUE(box.IsOpen());
        box.SetOutput(2, 1);
        box.Close();
        EXPECT_FALSE(box.IsOpen());
        box.Close();   // one close too many changes nothing
        EXPECT_EQ(log.Text(), "init;out2=1;unit;");
    }
    EXPECT_EQ(connects, 1) << "the library reported the box once";
    EXPECT_EQ(log.Text(), "init;out2=1;unit;") << "nothing left to release";
}

TEST(UsbGpio, WithoutTheLibraryNothingOpensAndOutputsDoNothing) {
    TUsbGpio box("/nonexistent/usbgpio.so");
    EXPECT_FALSE(box.Open());
    EXPECT_FALSE(box.Open()) << "an open without a box is no success";
    box.Output(1, 1);
    box.SetOutput(1, 1);
    box.Close();
    box.Close();
    EXPECT_FALSE(box.IsOpen());
}
