// Synchronises cloud device lists of growing size into a real set.db: a first sync that inserts
// every device, then a second that finds and updates each one. The time per record should stay
// flat as the list grows. --smoke runs one small list.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/auth_data.h"

namespace {

std::vector<TCloudDevRow> MakeList(int n, const char* prefix) {
    std::vector<TCloudDevRow> list;
    list.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "%s%010d", prefix, i);
        list.push_back(TCloudDevRow{"Camera " + std::to_string(i), id, "admin", "pw", 922});
    }
    return list;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    std::vector<int> sizes = smoke ? std::vector<int>{200} : std::vector<int>{1000, 5000, 20000};
    char tmpl[] = "/tmp/kvbenchsyncXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    int status = 0;
    std::printf("%8s %12s %12s %14s\n", "records", "insert s", "update s", "update us/rec");
    for (int n : sizes) {
        std::string path = dir + "/set" + std::to_string(n) + ".db";
        TAuthData auth(path, 0);
        // Groups in the table, as a user has them: they stay through every sync.
        for (int g = 0; g < 20; ++g) {
            TDevRow row;
            row.ID = "G" + std::to_string(g);
            row.name = "Group " + std::to_string(g);
            row.devtype = 0;
            auth.AppendDevRow(row);
        }
        std::vector<TCloudDevRow> list = MakeList(n, "CAM");
        auto t0 = std::chrono::steady_clock::now();
        bool ok = auth.SyncCloudDevices(list);
        double insert = Seconds(t0);
        for (auto& d : list) d.name += " (renamed)";
        t0 = std::chrono::steady_clock::now();
        ok = auth.SyncCloudDevices(list) && ok;
        double update = Seconds(t0);
        if (!ok) status = 1;
        std::printf("%8d %12.3f %12.3f %14.1f%s\n", n, insert, update, update * 1e6 / n, ok ? "" : "  FAILED");
    }
    std::filesystem::remove_all(dir);
    return status;
}
