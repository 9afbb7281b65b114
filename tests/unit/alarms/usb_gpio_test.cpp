// The USB output box: counted opens, its connect and input events from the library's thread, and,
// where the machine offers a simulated GPIO chip (gpio-sim), the real library on it.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarms/usb_gpio.h"
#include "alarms_fixture.h"
#include "channel_peers.h"

namespace {

// The fake library's call log, read through its own exports.
class FakeLog {
public:
    // The path is the one TUsbGpio loads; dlopen on an already loaded library returns the same
    // handle, so this log reads the very state the box drives. Clearing it first gives each test
    // an empty log.
    FakeLog() : h_(dlopen(KV_FAKE_USBGPIO, RTLD_NOW)) {
        if (h_) {
            log_ = reinterpret_cast<const char* (*)()>(dlsym(h_, "fake_usbgpio_log"));
            clear_ = reinterpret_cast<void (*)()>(dlsym(h_, "fake_usbgpio_clear"));
            report_ = reinterpret_cast<int (*)(int)>(dlsym(h_, "fake_usbgpio_report"));
            clear_();
        }
    }
    // Drops this object's reference to the library.
    ~FakeLog() {
        if (h_) dlclose(h_);
    }
    // True only when all three exports were found; tests assert it before reading the log.
    bool Ok() const { return log_ && clear_ && report_; }
    std::string Text() const { return log_(); }
    // The box reports a code from its own thread; False when no box is open.
    bool Report(int code) const { return report_(code) != 0; }

private:
    void* h_;
    const char* (*log_)() = nullptr;
    void (*clear_)() = nullptr;
    int (*report_)(int) = nullptr;
};

}  // namespace

// Opens are counted: only the first calls the library's init and only the last matching close
// calls unit, so the log holds one init, the output and one unit.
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
        // A close with no open left must neither call unit again nor fail.
        box.Close();   // one close too many changes nothing
        EXPECT_EQ(log.Text(), "init;out2=1;unit;");
    }
    // The connect event comes once, though Open was called twice.
    EXPECT_EQ(connects, 1) << "the library reported the box once";
    // Destroying the box after its last close calls nothing more in the library.
    EXPECT_EQ(log.Text(), "init;out2=1;unit;") << "nothing left to release";
}

// A path where no library can be loaded: every Open fails, and outputs and closes have no effect.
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

TEST(UsbGpio, TheLibrarysCallbackRaisesConnectAndInputEventsOnItsThread) {
    FakeLog log;
    ASSERT_TRUE(log.Ok());
    std::mutex m;
    std::vector<std::string> events;
    // The test thread's id tells events raised inside Open from those raised on the library's own
    // thread.
    const std::thread::id me = std::this_thread::get_id();
    TUsbGpio box(KV_FAKE_USBGPIO);
    box.SetOnConnect([&](TUsbGpio*, bool connected) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::string(connected ? "connect" : "disconnect") +
                         (std::this_thread::get_id() == me ? "" : " (library thread)"));
    });
    box.SetOnInput([&](TUsbGpio* sender, int input) {
        std::lock_guard<std::mutex> g(m);
        events.push_back("input " + std::to_string(input) + (sender == &box ? "" : "?"));
    });
    ASSERT_TRUE(box.Open());
    // Non-negative codes are input events carrying the code; -2 is a disconnect and -1 a connect;
    // the first "connect" in the result comes from Open on the test thread.
    struct Case { int code; const char* event; } cases[] = {
        {3, "input 3"}, {0, "input 0"}, {-2, "disconnect (library thread)"}, {-1, "connect (library thread)"}, {255, "input 255"}};
    for (const auto& c : cases) ASSERT_TRUE(log.Report(c.code)) << c.code;
    box.SetOnInput(nullptr);
    // With no input callback the report still reaches the box and is dropped without an event.
    ASSERT_TRUE(log.Report(5)) << "an event that is not set is skipped";
    box.Close();
    // After the last close no box is open, so the fake library refuses to report.
    EXPECT_FALSE(log.Report(1)) << "no callback after the box is closed";
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "input 3", "input 0", "disconnect (library thread)",
                                                "connect (library thread)", "input 255"}));
}

#ifdef KV_USBGPIO_SO
namespace {

namespace fs = std::filesystem;

// The stream's state after the flush is returned, so a write the sysfs or configfs file rejects
// shows up as false.
bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
}

// Strips the trailing newline or CR that sysfs values end with.
std::string ReadLine(const std::string& path) {
    std::string s = almtest::ReadAll(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A simulated chip of eight lines through the gpio-sim configfs interface; Ok() is false where the
// machine offers none, and Why() then says which step failed. The kernel module is loaded only
// when the one running the tests asks for it (KV_TEST_LOAD_GPIO_SIM=1): a test never changes the
// machine's kernel on its own.
class SimChip {
public:
    // Steps run in order and stop at the first failure, leaving `why_` set and `ok_` false.
    SimChip() {
        const std::string root = "/sys/kernel/config/gpio-sim";
        const char* load = std::getenv("KV_TEST_LOAD_GPIO_SIM");
        const bool asked = load && std::string(load) == "1";
        const bool isRoot = ::geteuid() == 0;
        if (!fs::is_directory(root)) {
            if (!asked) {
                why_ = "the kernel's gpio-sim module is not loaded (KV_TEST_LOAD_GPIO_SIM=1 loads it, as root)";
                return;
            }
            if (::access("/sbin/modprobe", X_OK) != 0) {
                why_ = "KV_TEST_LOAD_GPIO_SIM=1 but there is no /sbin/modprobe to load gpio-sim";
                return;
            }
            const int rc = kvtest::Run("/sbin/modprobe gpio-sim >/dev/null 2>&1");
            if (!fs::is_directory(root)) {
                why_ = rc != 0 ? "modprobe could not load the gpio-sim module (exit status " + std::to_string(rc) + ")" +
                                     (isRoot ? "" : ": loading a module needs root")
                               : "gpio-sim is loaded but " + root + " is missing (configfs not mounted?)";
                return;
            }
        }
        // The process id in the name keeps parallel test runs from using the same chip directory.
        dir_ = root + "/kvtest" + std::to_string(::getpid());
        if (::mkdir(dir_.c_str(), 0755) != 0 || ::mkdir((dir_ + "/bank0").c_str(), 0755) != 0) {
            const int err = errno;
            why_ = "no simulated chip could be made in " + root + ": " + std::strerror(err) +
                   (isRoot ? "" : " (making one needs root)");
            return;
        }
        // The line count is written before the chip is made live; only a live chip gets a chip
        // name and a device name to read.
        if (!WriteText(dir_ + "/bank0/num_lines", "8") || !WriteText(dir_ + "/live", "1")) {
            why_ = "the simulated chip in " + dir_ + " could not be set up and made live";
            return;
        }
        chip_ = ReadLine(dir_ + "/bank0/chip_name");
        dev_ = ReadLine(dir_ + "/dev_name");
        ok_ = !chip_.empty() && !dev_.empty();
        if (!ok_) why_ = "the live simulated chip in " + dir_ + " names no chip or device";
    }
    // The chip is taken down before its directories are removed, bank0 before its parent.
    ~SimChip() {
        if (dir_.empty()) return;
        WriteText(dir_ + "/live", "0");
        ::rmdir((dir_ + "/bank0").c_str());
        ::rmdir(dir_.c_str());
    }
    bool Ok() const { return ok_; }
    const std::string& Why() const { return why_; }
    const std::string& Chip() const { return chip_; }
    // Path of one line's attribute, such as "pull" or "value", in the simulated chip's sysfs tree.
    std::string Line(int n, const char* what) const {
        return "/sys/devices/platform/" + dev_ + "/" + chip_ + "/sim_gpio" + std::to_string(n) + "/" + what;
    }

private:
    std::string dir_, chip_, dev_, why_;
    bool ok_ = false;
};

}  // namespace

TEST(UsbGpio, TheRealLibraryReportsInputEdgesAndSetsOutputsOnASimulatedChip) {
    SimChip chip;
    if (!chip.Ok()) GTEST_SKIP() << chip.Why();
    // The library reads its settings beside itself; without them, or without a chip named in
    // them, it takes no line of any chip.
    const std::string dir = almtest::NewDir("usbgpio-sim");
    // A private copy, so the settings file beside it is the one this test writes.
    fs::copy_file(KV_USBGPIO_SO, dir + "usbgpio.so");
    ASSERT_TRUE(WriteText(chip.Line(0, "pull"), "pull-up"));
    ASSERT_TRUE(almtest::WaitUntil([&] { return ReadLine(chip.Line(0, "value")) == "1"; }));
    for (const char* settings : {"", "out1=0\nout2=1\n"}) {
        if (*settings) {
            ASSERT_TRUE(WriteText(dir + "usbgpio.ini", settings));
        }
        TUsbGpio box(dir + "usbgpio.so");
        EXPECT_FALSE(box.Open()) << "settings: " << settings;
        box.Output(1, 0);
        EXPECT_EQ(ReadLine(chip.Line(0, "value")), "1") << "line 0 is not driven; settings: " << settings;
        box.Close();
    }
    ASSERT_TRUE(WriteText(chip.Line(0, "pull"), "pull-down"));
    ASSERT_TRUE(WriteText(dir + "usbgpio.ini", "chip=" + chip.Chip() + "\nout1=0\nout2=1\nin1=2\nin2=3\n"));
    std::mutex m;
    std::vector<int> inputs;
    std::atomic<int> connects{0};
    {
        TUsbGpio box(dir + "usbgpio.so");
        box.SetOnConnect([&](TUsbGpio*, bool connected) { connects += connected ? 1 : 0; });
        box.SetOnInput([&](TUsbGpio*, int input) {
            std::lock_guard<std::mutex> g(m);
            inputs.push_back(input);
        });
        ASSERT_TRUE(box.Open());
        EXPECT_EQ(connects, 1);
        // Waits until the last reported value equals the mask: bit 0 for input 1, bit 1 for input
        // 2.
        auto seen = [&](int mask) {
            return almtest::WaitUntil([&] {
                std::lock_guard<std::mutex> g(m);
                return !inputs.empty() && inputs.back() == mask;
            });
        };
        ASSERT_TRUE(WriteText(chip.Line(2, "pull"), "pull-up"));
        EXPECT_TRUE(seen(1)) << "input 1 went active";
        ASSERT_TRUE(WriteText(chip.Line(3, "pull"), "pull-up"));
        EXPECT_TRUE(seen(3));
        ASSERT_TRUE(WriteText(chip.Line(2, "pull"), "pull-down"));
        EXPECT_TRUE(seen(2));
        box.Output(1, 1);
        EXPECT_TRUE(almtest::WaitUntil([&] { return ReadLine(chip.Line(0, "value")) == "1"; }));
        box.Output(1, 0);
        EXPECT_TRUE(almtest::WaitUntil([&] { return ReadLine(chip.Line(0, "value")) == "0"; }));
        box.Close();
    }
}
#endif
