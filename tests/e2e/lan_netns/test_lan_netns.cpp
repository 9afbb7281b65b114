// The finder and the batch-add form find camsim's cameras of every family across a veth pair:
// broadcast and multicast really leave one network namespace and arrive in another. The test
// makes both namespaces itself (unprivileged where user namespaces are allowed) and skips with
// the reason where they cannot be made. Run with "--netns-client DIR" the binary is the client
// inside the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <ifaddrs.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>

#include "core/settings.h"
#include "devices/discovery/lan_search.h"
#include "devices/discovery/t924_series.h"
#include "devices/forms/frm_dev_multi_add.h"
#include "devices/forms/frm_finder_638.h"
#include "platform/paths.h"
#include "support/process.h"
#include "support/qt_wait.h"

namespace fs = std::filesystem;

namespace {

using kvtest::WaitPumping;

// Only lo and our own k2* interfaces: anything else means this is not the test's namespace.
bool PrivateNamespace(std::string& other) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool ok = true;
    for (ifaddrs* p = list; p; p = p->ifa_next)
        if (std::strcmp(p->ifa_name, "lo") != 0 && std::strncmp(p->ifa_name, "k2", 2) != 0) {
            other = p->ifa_name;
            ok = false;
        }
    freeifaddrs(list);
    return ok;
}

// The client side, inside the namespace: 0 when every family was found, 1 otherwise, 77 when
// the namespace is not private.
int RunClient(int argc, char** argv, const std::string& dir) {
    std::string other;
    if (!PrivateNamespace(other)) {
        std::fprintf(stderr, "not a private namespace: interface %s\n", other.c_str());
        return 77;
    }
    QApplication app(argc, argv);
    InitProgramPaths(kv::IncludeTrailingSlash(dir), "Korvelin2");
    int failures = 0;
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}) {
        TfrmFinder_638 form;
        if (!form.SetSearchKind(kind)) {
            std::printf("kind %d: no socket\n", kind);
            ++failures;
            continue;
        }
        form.show();
        const bool found = WaitPumping([&] {
            return form.RowCount() == 1 && form.RowRecord(0)->IP == "10.77.0.2" &&
                   form.RowRecord(0)->SearchKind == kind;
        });
        std::printf("kind %d: %s\n", kind, found ? "found" : "missing");
        failures += found ? 0 : 1;
        form.btnCancel->click();
        // The 924 search keeps its port until its reply thread ends; the next finder waits for it.
        if (kind == 9)
            WaitPumping([] { return static_cast<TT924Series&>(Get924Series()).RunningSearches() == 0; });
    }
    // The 924 network set by broadcast: the sender hears its own packet first and skips it.
    {
        TfrmFinder_638 form;
        form.SetSearchKind(9);
        form.show();
        WaitPumping([&] { return form.RowCount() == 1; });
        if (form.RowCount() == 1) {
            const TDevInfo old = *form.RowRecord(0);
            TDevInfo moved = old;
            moved.IP = "10.77.0.3";
            // The set waits in 30 ms steps, a LAN camera's pace; the simulated camera on a loaded,
            // sanitised machine may answer later, having applied the change. The wait is read on
            // this thread only, so it is lengthened for the set and given back before the next search.
            auto& series = static_cast<TT924Series&>(Get924Series());
            series.SetWaitStepMs(5000);
            series.SetAnswerDeadlineMs(20000);
            const bool wrong = series.SetNetwork(old, moved, "not-the-password", "admin");
            const bool set = series.SetNetwork(old, moved, "", "admin");
            series.SetWaitStepMs(30);
            series.SetAnswerDeadlineMs(3000);
            std::printf("network set: %s\n", !wrong && set ? "applied" : "failed");
            failures += !wrong && set ? 0 : 1;
            form.btnCancel->click();
            WaitPumping([] { return static_cast<TT924Series&>(Get924Series()).RunningSearches() == 0; });
            TfrmFinder_638 again;
            again.SetSearchKind(9);
            again.show();
            const bool seen = WaitPumping([&] { return again.RowCount() == 1 && again.RowRecord(0)->IP == "10.77.0.3"; });
            std::printf("moved camera: %s\n", seen ? "found" : "missing");
            failures += seen ? 0 : 1;
            again.btnCancel->click();
            WaitPumping([] { return static_cast<TT924Series&>(Get924Series()).RunningSearches() == 0; });
        }
    }
    TfrmDev_MultiAdd multi;
    multi.show();
    std::set<int> kinds;
    const std::set<int> expect = {0, 1, 2, 3, 5, 6, 8, 9};
    const bool all = WaitPumping([&] {
        kinds.clear();
        for (int i = 0; i < multi.RowCount(); ++i) kinds.insert(multi.RowRecord(i)->SearchKind);
        return kinds == expect;
    });
    std::printf("batch add: %d rows%s\n", multi.RowCount(), all ? "" : " (families missing)");
    failures += all ? 0 : 1;
    std::fflush(stdout);
    return failures ? 1 : 0;
}

TEST(LanNetns, EveryFamilyAcrossAVethPair) {
    if (!kvtest::HaveTool("unshare") || !kvtest::HaveTool("ip"))
        GTEST_SKIP() << "network namespaces cannot be made here: unshare or ip is missing";
    std::string probe;
    if (kvtest::Run("unshare -rnm --propagation private sh -c 'mount -t tmpfs tmpfs /run && ip link add k2t type veth peer name k2u' 2>&1", &probe) != 0)
        GTEST_SKIP() << "network namespaces cannot be made here: " << probe;
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string dir = kv::IncludeTrailingSlash(tmp.path().toStdString());
    fs::create_directories(dir + "909");
    fs::copy_file(KV_DVSNET_SO, dir + "909/DVSNETClient.so");
    fs::copy_file(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", dir + "DevType.dat");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string out;
    const int rc = kvtest::Run("unshare -rnm --propagation private sh " KV_VETH_SCRIPT " " KV_CAMSIM " '" + self +
                                   "' --netns-client '" + dir + "' 2>&1",
                               &out);
    if (rc == 77) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10})
        EXPECT_NE(out.find("kind " + std::to_string(kind) + ": found"), std::string::npos) << out;
    EXPECT_NE(out.find("network set: applied"), std::string::npos) << out;
    EXPECT_NE(out.find("moved camera: found"), std::string::npos) << out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--netns-client") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return RunClient(argc, argv, argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
