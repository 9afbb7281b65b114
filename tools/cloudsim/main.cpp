// cloudsim --port N --db FILE [--seed FILE] [--app APPID] [--key KEY] [--log FILE]
// Prints the bound port on its first line, then serves until SIGINT or SIGTERM.
//
// cloudsim --store-login SETDB ACCOUNT PASSWORD
// Stores the automatic login of a demo program folder in its users database, then exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <string>

#include "core/auth_data.h"
#include "tools/cloudsim/cloud_sim.h"

namespace {
int StoreLogin(const std::string& db, const std::string& account, const std::string& password) {
    try {
        TAuthData auth(db, 0);
        bool ok = auth.SetOptionStr("autologinid", account) &&
                  auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd(password));
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "cloudsim: " << e.what() << "\n";
        return 1;
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--store-login") return StoreLogin(argv[2], argv[3], argv[4]);
    cloudsim::Options opt;
    std::string logPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "cloudsim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") opt.port = static_cast<uint16_t>(std::atoi(next().c_str()));
        else if (a == "--db") opt.dbPath = next();
        else if (a == "--seed") opt.seedPath = next();
        else if (a == "--app") opt.appId = next();
        else if (a == "--key") opt.signKey = next();
        else if (a == "--log") logPath = next();
        else {
            std::cerr << "usage: cloudsim --port N --db FILE [--seed FILE] [--app APPID] [--key KEY] [--log FILE]\n";
            return 2;
        }
    }
    if (opt.dbPath.empty()) {
        std::cerr << "cloudsim: --db FILE is required\n";
        return 2;
    }
    std::ofstream logFile;
    if (!logPath.empty()) {
        logFile.open(logPath, std::ios::app);
        opt.log = &logFile;
    } else {
        opt.log = &std::cerr;
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    cloudsim::CloudSim sim(opt);
    if (!sim.Start()) {
        std::cerr << "cloudsim: " << sim.Error() << "\n";
        return 1;
    }
    std::cout << sim.Port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    sim.Stop();
    return 0;
}
