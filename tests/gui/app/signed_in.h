#pragma once
// The program as a signed-in user starts it: a program folder of its own, signed in to an account
// of its own cloudsim on 127.0.0.1 with two P2P cameras and a camera of type 918 beside them (the
// program's own devices; no plug-in is in the folder, so none reaches a camera); started by the
// program's entry, driven inside its event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QTest>
#include <QTreeWidget>

#include "app_fixture.h"
#include "devices/discovery/lan_search.h"
#include "support/user_actions.h"
#include "online/frm_tavik_login.h"
#include "tools/cloudsim/cloud_sim.h"

namespace apptest {

// A program folder signed in to an account of its own cloudsim, with the account's cameras (made
// as the program makes them) and a device of type 918 that the program holds beside them.
// globalKeys: more [Global] keys of "Option.ini" ("AutoStartDev=1\n").
class SignedInProgram {
public:
    // cameras false: an account without cameras (a new user's), and nothing beside it.
    explicit SignedInProgram(const std::string& lang = "en", const std::string& globalKeys = "", bool cameras = true)
        : folder(lang) {
        cloudsim::Options co;
        co.dbPath = folder.Dir() + "cloud.db";
        co.pbkdf2Iterations = 1000;
        cloud = std::make_unique<cloudsim::CloudSim>(co);
        started = cloud->Start();
        cloud->AddAccount("carol", "carol-pw", "carol@example.com");
        if (cameras) {
            cloud->AddDevice("carol", "KVCMDTEST00001", "Front", "admin", "pw");
            cloud->AddDevice("carol", "KVCMDTEST00002", "Back", "admin", "pw");
        }
        // No update check at start; recordings and pictures in a folder of the test's own.
        kv::WriteFileAtomic(folder.Dir() + "Option.ini", "[Global]\ncheckupate=0\n" + globalKeys + "[DataFolder]\n1=" +
                                                             folder.Dir() + "data/\n");
        kv::WriteEditionFile(folder.Dir() + "oemopt.dat",
                             {{"Lan", lang}, {"title", "Korvelin2"},
                              {"webservice", "127.0.0.1:" + std::to_string(cloud->Port())}});
        {
            TAuthData auth(folder.Dir() + "set.db", 0);
            auth.SetOptionStr("autologinid", "carol");
            auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd("carol-pw"));
        }
        if (cameras) {
            // A camera of the one type whose SD-card files the tree's menu lists, beside the account's.
            TDevRow row;
            row.ID = "Old";
            row.name = "Old";
            row.devtype = 918;
            row.username = "127.0.0.1:18";
            row.ord = 9;
            row.Options = "[Global]\nStream=0\n";
            localRows.push_back(row);
        }
        TfrmMain::SetLoginGate([this](TfrmMain& f) {
            if (!TavikStartupLogin(&f)) return false;
            for (const TDevRow& row : localRows)
                if (!GAuthData || !GAuthData->AppendDevRow(row)) return false;
            return true;
        });
        // The LAN search of the batch add stays on this machine.
        TLanSearchNet& n = folder.lanSearch;
        n.Broadcast = 0x7F000001u;
        n.McastIface = 0x7F000001u;
        n.McastTtl = 0;
        n.From1 = n.From2 = n.From3 = n.From4 = n.From5 = 0;
        n.Local924 = n.LocalSet924 = n.LocalDefault = 0;
    }
    ~SignedInProgram() { cloud->Stop(); }

    // Starts the program as its entry does and runs `drive` in its event loop once the main
    // window shows; the window is closed afterwards (unless the drive closed it). Answers the exit
    // code.
    int Run(const std::function<void(TfrmMain&)>& drive) { return folder.Run(drive); }

    AppFolder folder;
    std::unique_ptr<cloudsim::CloudSim> cloud;
    bool started = false;
    // Devices the program holds beside the account's (rows added once the sign-in synchronised).
    std::vector<TDevRow> localRows;
};

inline QTreeWidgetItem* NodeNamed(TfrmMain& f, const char* text) { return kvtest::TreeNode(f.TreeView, text); }

}  // namespace apptest
