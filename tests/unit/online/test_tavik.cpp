// Cloud account client: request paths, reply reading, and every result against a real cloudsim.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/tools.h"
#include "online/tavik.h"
#include "platform/ini_file.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/cloudsim/cloud_sim.h"

namespace {

// The last path segment of the account requests (add, existsName, existsUserAndEmail, forgotPwd),
// kept in the percent-encoded form the paths carry.
const std::string kApp = "%7B6F1C2A3B-0D4E-4F5A-8B9C-0123456789AB%7D";

// verType 5006 changes the path layout (see PathsPerOperation and LoginPathIsSigned). computerName
// appears as a login path segment.
TTavikConfig Config(int verType = 0) {
    TTavikConfig c;
    c.oem = "K2";
    c.verType = verType;
    c.computerName = "build-pc";
    return c;
}

// Records the URLs and answers from a script.
struct ScriptedTransport {
    std::vector<std::string> urls;
    std::string reply = "{\"ret\":0}";
    TTavikTransport Fn() {
        return [this](const std::string& url, int, const std::atomic<bool>&, std::string& body) {
            urls.push_back(url);
            body = reply;
            return true;
        };
    }
};


// Each test gets a fresh simulator database in a temporary folder, two accounts, two devices on
// the first account, an option file and a client that sends through Counting.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty());
        cloudsim::Options o;
        o.dbPath = dir_ + "cloud.db";
        o.pbkdf2Iterations = 1000;
        sim_ = std::make_unique<cloudsim::CloudSim>(o);
        ASSERT_TRUE(sim_->Start()) << sim_->Error();
        sim_->AddAccount("alice", "s3cret", "alice@example.com");
        sim_->AddAccount("bob", "bobpw", "bob@example.com");
        sim_->AddDevice("alice", "ABCD1234567EFGH", "Front door", "admin", "pw1");
        sim_->AddDevice("alice", "QRST7654321WXYZ", "Café", "admin", "pw2");
        ini_ = std::make_unique<kv::IniFile>(dir_ + "Option.ini");
        tavik_ = MakeTavik(Counting());
    }
    // The client is destroyed before the simulator it talks to.
    void TearDown() override {
        tavik_.reset();
        sim_.reset();
    }
    // Counts every GET, retries included, and sends it with HttpGet and the given time-out. The
    // cancel flag is not used here.
    TTavikTransport Counting() {
        return [this](const std::string& url, int ms, const std::atomic<bool>& a, std::string& body) {
            ++gets_;
            (void)a;
            return TTools::HttpGet(url, body, ms);
        };
    }
    // The host is given without a scheme. The option file receives the token a login stores under
    // Global/oldToken.
    std::unique_ptr<TTavik> MakeTavik(TTavikTransport t) {
        auto tv = std::make_unique<TTavik>("127.0.0.1:" + std::to_string(sim_->Port()), Config(), std::move(t));
        tv->SetOptionIni(ini_.get());
        return tv;
    }

    kvtest::TempDir tmp_{"kvtavik"};
    std::string dir_;
    std::unique_ptr<cloudsim::CloudSim> sim_;
    std::unique_ptr<kv::IniFile> ini_;
    std::unique_ptr<TTavik> tavik_;
    std::atomic<int> gets_{0};
};

}  // namespace

TEST(TavikService, PathsPerOperation) {
    ScriptedTransport tr;
    TavikService s("http://h", Config(), tr.Fn());
    TavikService s5006("http://h", Config(5006), tr.Fn());
    // Each operation makes one GET, and the paths show its rules. An empty field is sent as -1.
    // Characters such as '@', '.', '-', ' ', '/', '?' and '#' are percent-encoded, and a UTF-8
    // name goes by its bytes, so Café becomes Caf%C3%A9. Under verType 5006 the OEM segment is
    // dropped from add and forgotPwd but kept in existsUserAndEmail. updateDevs ends in 2 for true
    // and 4 for false.
    struct Case { std::function<void()> call; std::string path; } cases[] = {
        {[&] { s.add("alice", "s3cret", "", "alice@example.com", "", ""); },
         "/add/K2/alice/s3cret/-1/alice%40example%2Ecom/-1/-1/-1/-1/description=-1/" + kApp},
        {[&] { s5006.add("alice", "s3cret", "", "a@b", "", ""); }, "/add/alice/s3cret/-1/a%40b/-1/-1/-1/-1/description=-1/" + kApp},
        {[&] { s.existsName("alice"); }, "/existsName/alice/" + kApp},
        {[&] { s.existsUserAndEmail("alice", "alice@example.com", "en"); },
         "/existsUserAndEmail/K2/alice/alice%40example%2Ecom/en/" + kApp},
        {[&] { s5006.existsUserAndEmail("a", "b", "en"); }, "/existsUserAndEmail/K2/a/b/en/" + kApp},
        {[&] { s.forgotPwd("alice", "n3w-pw", "482913"); }, "/forgotPwd/K2/alice/n3w%2Dpw/482913/" + kApp},
        {[&] { s5006.forgotPwd("alice", "n3w-pw", "482913"); }, "/forgotPwd/alice/n3w%2Dpw/482913/" + kApp},
        {[&] { s.getDevsList("9f86d081884c7d659a2feaa0c55ad015"); }, "/getDevsList/9f86d081884c7d659a2feaa0c55ad015"},
        {[&] { s.updatepwd("s3cret", "n3w-pw", "K"); }, "/updatepwd/s3cret/n3w%2Dpw/K"},
        {[&] { s.addDevs("K", "ABCD1234567EFGH", "Front door", "admin", "cam.pw"); },
         "/addDevs/K/ABCD1234567EFGH/Front%20door/admin/cam%2Epw/0"},
        {[&] { s.deleteDevs("K", "ABCD1234567EFGH"); }, "/deleteDevs/K/ABCD1234567EFGH"},
        {[&] { s.deleteDevs("K", "a/b?c#d"); }, "/deleteDevs/K/a%2Fb%3Fc%23d"},
        {[&] { s.updateDevs("K", "Gate", "cam.pw", "ABCD1234567EFGH", true); }, "/updateDevs/K/Gate/cam%2Epw/ABCD1234567EFGH/2"},
        {[&] { s.updateDevs("K", "Gate", "cam.pw", "ABCD1234567EFGH", false); }, "/updateDevs/K/Gate/cam%2Epw/ABCD1234567EFGH/4"},
        {[&] { s.existsName("Café"); }, "/existsName/Caf%C3%A9/" + kApp},
        {[&] { s.existsName(""); }, "/existsName/-1/" + kApp},
    };
    for (auto& c : cases) {
        tr.urls.clear();
        c.call();
        // A transport that succeeds is called only once: no retry.
        ASSERT_EQ(tr.urls.size(), 1u);
        EXPECT_EQ(tr.urls[0], "http://h" + c.path);
    }
    // An empty OEM leaves an empty segment, not the -1 an empty field gets.
    TavikService noOem("http://h", [] { TTavikConfig c = Config(); c.oem = ""; return c; }(), tr.Fn());
    tr.urls.clear();
    noOem.existsUserAndEmail("a", "b", "en");
    EXPECT_EQ(tr.urls[0], "http://h/existsUserAndEmail//a/b/en/" + kApp);
}

TEST(TavikService, LoginPathIsSigned) {
    // Signature is checked against one fixed result, so any change to its hash or to its input
    // order fails here.
    EXPECT_EQ(TavikService::Signature("TESTKEY0123456", "20240307140509", "417"),
              "5c27a494f6b7c8430d0cfa5acc38f7cd9c465f68");
    for (int ver : {0, 5006}) {
        ScriptedTransport tr;
        TavikService s("http://h", Config(ver), tr.Fn());
        s.login("alice", "pa ss.1");
        ASSERT_EQ(tr.urls.size(), 1u);
        std::string p = tr.urls[0].substr(8);
        std::vector<std::string> seg;
        size_t a = 1;
        for (size_t b; (b = p.find('/', a)) != std::string::npos; a = b + 1) seg.push_back(p.substr(a, b - a));
        seg.push_back(p.substr(a));
        // The 5006 layout has two segments fewer; the other layout carries the OEM in segment 11.
        ASSERT_EQ(seg.size(), ver == 5006 ? 11u : 13u) << p;
        EXPECT_EQ(seg[0], "login");
        EXPECT_EQ(seg[1], "alice");
        EXPECT_EQ(seg[2], "pa%20ss%2E1");
        EXPECT_EQ(seg[5], "build-pc");
        EXPECT_EQ(seg[7].size(), 14u);
        // The 14-character stamp in segment 7 and the value in segment 8 are read back from the
        // path, and the signature is recomputed from them instead of compared with a constant.
        EXPECT_EQ(seg[6], TavikService::Signature("TESTKEY0123456", seg[7], seg[8]));
        EXPECT_EQ(seg[6].size(), 40u);
        if (ver != 5006) {
            EXPECT_EQ(seg[11], "K2");
        }
    }
}

TEST(TavikService, RepliesAreReadAsJsonOrFlatText) {
    // A reply is read as JSON or in the flat form {key:value,...}, with blanks allowed around it,
    // and numbers come back as text. Text that starts as JSON and is cut short, an array, an empty
    // object or an empty body is refused. Get then returns an empty string.
    struct Case { const char* body; bool ok; const char* key; const char* value; } cases[] = {
        {"{\"ret\":0,\"authkey\":\"k1\"}", true, "authkey", "k1"},
        {"{\"ret\":0}\n", true, "ret", "0"},
        {"  {\"errcode\":12, \"ret\":\"1\"} ", true, "errcode", "12"},
        {"{\"ret\":1,\"errcode\":1001,\"authkey\":\"abc\"}", true, "errcode", "1001"},
        {"{ret:0,authkey:k2}", true, "authkey", "k2"},          // the flat form the old parser read
        {"xyz", false, "ret", ""},
        // Started as JSON and cut short: unreadable, never read as the flat form.
        {"{\"ret\":0,\"authkey\":\"AB", false, "authkey", ""},
        {" { \"ret\":0,", false, "ret", ""},
        {"[{\"ret\":0", false, "ret", ""},
        {"{}", false, "ret", ""},
        {"", false, "ret", ""},
    };
    for (auto& c : cases) {
        TTavikReply r;
        // Every accepted case has a value, so the expected result equals c.ok.
        EXPECT_EQ(TavikService::ParseReply(c.body, r), c.ok && std::string(c.value) != "") << c.body;
        EXPECT_EQ(r.Get(c.key), c.value) << c.body;
    }
    TTavikReply r;
    ASSERT_TRUE(TavikService::ParseReply(
        "{\"ret\":0,\"getDevsList\":[{\"DevPwd\":\"p,1\",\"name\":\"Gate, east\",\"id\":\"X1\",\"type\":922}],\"errcode\":0}",
        r));
    ASSERT_TRUE(r.hasList);
    EXPECT_EQ(r.list[0].at("name"), "Gate, east");
    EXPECT_EQ(r.list[0].at("DevPwd"), "p,1");
    // r is reused, so a reply without the list must clear the hasList left by the reply before it.
    ASSERT_TRUE(TavikService::ParseReply("{\"ret\":0,\"errcode\":0}", r));
    EXPECT_FALSE(r.hasList);
    // Cut before the end of the list (the body cap): not a complete list.
    EXPECT_FALSE(TavikService::ParseReply("{\"ret\":0,\"getDevsList\":[{\"DevPwd\":\"p\",\"name\":\"n\",\"id\":\"i\"", r));
    EXPECT_FALSE(r.hasList);
}

// Login returns 1 on success, 2 for a wrong password, 0 for an unknown name, the service's code
// for 1001, and 3 for a blank key. On each failure, key carries the name of the message.
TEST_F(SimFixture, LoginResultsAndSession) {
    std::string key;
    EXPECT_EQ(tavik_->Login("alice", "wrong", key), 2);
    EXPECT_EQ(key, "IDS_ERRTYPE_PWD");
    EXPECT_EQ(tavik_->Login("nobody", "x", key), 0);
    EXPECT_EQ(key, "IDS_SERVER_ERR_NOID");
    EXPECT_FALSE(tavik_->IsLoggedIn());

    // Hook fields are kind, body, number and the count of requests the hook applies to. This one
    // answers a single login with error code 1001.
    sim_->AddHook("login", {cloudsim::Hook::ErrCode, "", 1001, 1});
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), 1001);
    EXPECT_EQ(key, "IDS_LOGINFAIL_OTHERLOGIN");
    EXPECT_FALSE(tavik_->IsLoggedIn());
    // Even the 1001 answer stores a 32-character token in the option file.
    EXPECT_EQ(ini_->ReadString("Global", "oldToken", "").size(), 32u);
    // The key of a 1001 answer stays with the client as well, without a login.
    EXPECT_EQ(tavik_->AuthKey(), ini_->ReadString("Global", "oldToken", ""));

    sim_->AddHook("login", {cloudsim::Hook::Reply, "{\"ret\":0,\"authkey\":\" \"}", 0, 1});
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), 3);
    EXPECT_EQ(key, "IDS_ERR_UNKNOW");

    // Cleared so the check below shows that a successful login writes no message.
    key.clear();
    // The account name was added in lower case. The login still matches it, and LoginName keeps
    // the spelling as typed.
    EXPECT_EQ(tavik_->Login("Alice", "s3cret", key), 1);
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(tavik_->IsLoggedIn());
    EXPECT_EQ(tavik_->LoginName(), "Alice");
    // After a login, the stored token is the session key.
    EXPECT_EQ(ini_->ReadString("Global", "oldToken", ""), tavik_->AuthKey());

    std::vector<Tavik::TDevInfo> list;
    // The devices come back in the order they were added, with user, password, the UTF-8 name
    // intact and a numeric type.
    ASSERT_TRUE(tavik_->GetDeviceList(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "ABCD1234567EFGH");
    EXPECT_EQ(list[0].password, "pw1");
    EXPECT_EQ(list[0].user, "admin");
    EXPECT_EQ(list[1].name, "Café");
    EXPECT_EQ(list[1].type, 922);
}

// The simulator's faults wait their turn: a "pass" queued before a refusal lets the first call
// through and refuses the next, set over the simulator's control path like every other fault.
TEST_F(SimFixture, AFaultQueuedBehindAPassHitsTheLaterCall) {
    std::string key;
    ASSERT_EQ(tavik_->Login("alice", "s3cret", key), 1);
    // Both faults go through Handle, the simulator's control path, and each must answer ok.
    for (const char* control : {"/__sim/pass/getDevsList/1", "/__sim/errcode/getDevsList/23/1"}) {
        int status = 0;
        bool drop = false;
        EXPECT_EQ(sim_->Handle(control, status, drop), "ok") << control;
    }
    std::vector<Tavik::TDevInfo> list;
    EXPECT_TRUE(tavik_->GetDeviceList(list));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(tavik_->GetDeviceList(list)) << "refused";
    // The refusal held for one call only, so the third call passes again.
    EXPECT_TRUE(tavik_->GetDeviceList(list)) << "once";
}

TEST_F(SimFixture, UnreachableAndUnreadableAnswers) {
    std::string key;
    // A body that is no reply: one GET, -1.
    sim_->AddHook("login", {cloudsim::Hook::Reply, "garbage", 0, 1});
    gets_ = 0;
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), -1);
    EXPECT_EQ(key, "IDS_LOGINFAIL_NOCONNECT");
    // The unreadable body still counts as an answer, so no retry follows.
    EXPECT_EQ(gets_.load(), 1);

    // Error pages count as no answer: three attempts of a GET and its retry.
    sim_->AddHook("login", {cloudsim::Hook::Status, "", 500, 6});
    gets_ = 0;
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), -2);
    EXPECT_EQ(key, "IDS_ERR_UNKNOW");
    // Six 500 answers cover all six GETs, so no attempt gets through and the result is -2, not -1.
    EXPECT_EQ(gets_.load(), 6);

    // Two dropped connections leave the third GET to answer, and the session it opens serves the
    // list calls below.
    sim_->AddHook("login", {cloudsim::Hook::Drop, "", 0, 2});
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), 1);   // the third GET answers

    sim_->AddHook("getDevsList", {cloudsim::Hook::Reply, "{\"ret\":0,\"errcode\":0}", 0, 1});
    // The list is filled first to show that a failed call empties it.
    std::vector<Tavik::TDevInfo> list{{"keep", "me", "", "", 922}};
    EXPECT_FALSE(tavik_->GetDeviceList(list));   // no list: never an empty one
    EXPECT_TRUE(list.empty());
    sim_->AddHook("getDevsList", {cloudsim::Hook::Reply, "{\"ret\":1,\"errcode\":23}", 0, 1});
    EXPECT_FALSE(tavik_->GetDeviceList(list));

    // Records without a usable ID are left out; the others keep their order.
    sim_->AddHook("getDevsList",
                  {cloudsim::Hook::Reply,
                   "{\"ret\":0,\"getDevsList\":[{\"name\":\"no id\",\"DevPwd\":\"a\"},"
                   "{\"id\":null,\"name\":\"null id\"},{\"id\":\" \",\"name\":\"blank\"},"
                   "{\"id\":\"ABCD1234567EFGH\",\"name\":\"Gate\",\"DevPwd\":\"pw\"},{\"id\":[],\"name\":\"list\"}],"
                   "\"errcode\":0}",
                   0, 1});
    ASSERT_TRUE(tavik_->GetDeviceList(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "ABCD1234567EFGH");
    EXPECT_EQ(list[0].name, "Gate");

    // A reply cut inside its JSON is unreadable, not a login with half a key.
    sim_->AddHook("login", {cloudsim::Hook::Reply, "{\"ret\":0,\"authkey\":\"AB", 0, 1});
    // Taken before the cut reply, so the check shows the key is left untouched.
    std::string before = tavik_->AuthKey();
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), -1);
    EXPECT_EQ(key, "IDS_LOGINFAIL_NOCONNECT");
    EXPECT_EQ(tavik_->AuthKey(), before);

    sim_->Stop();
    gets_ = 0;
    // An unreachable service answers one code for every command, as for the login.
    EXPECT_EQ(tavik_->AddDevice("X", "n", "admin", "p", key), -2);
    // A command makes two GETs, while a login makes six.
    EXPECT_EQ(gets_.load(), 2);
    EXPECT_EQ(key, "IDS_ERR_UNKNOW");
    EXPECT_EQ(tavik_->DeleteDevice("X", key), -2);
    EXPECT_EQ(tavik_->CheckNameExists("alice"), -2);
    gets_ = 0;
    EXPECT_EQ(tavik_->Login("alice", "s3cret", key), -2);
    EXPECT_EQ(gets_.load(), 6);
}

// The cases run in order and build on each other. NEW1 is added, met again, renamed and deleted
// twice, and a user is registered before the same name in another case. Names match regardless of
// case. A '/' in a device name and a '=' in a user name are refused. Each command has its own
// codes for success and for failure.
TEST_F(SimFixture, DeviceCommandsAndAccountForms) {
    std::string key;
    ASSERT_EQ(tavik_->Login("alice", "s3cret", key), 1);
    struct Case { std::function<int()> call; int expect; const char* key; } cases[] = {
        {[&] { return tavik_->AddDevice("NEW1", "Yard", "admin", "p", key); }, 16, ""},
        {[&] { return tavik_->AddDevice("NEW1", "Yard", "admin", "p", key); }, 3, "IDS_SERVER_ERR_DEVEXISTS"},
        {[&] { return tavik_->AddDevice("NEW2", "a/b", "admin", "p", key); }, 18, "IDS_IRREDEVNAME"},
        {[&] { return tavik_->UpdateDevice("Yard 2", "p2", "NEW1", key, true); }, 24, ""},
        {[&] { return tavik_->UpdateDevice("Yard", "p", "NOPE", key, false); }, 25, "IDS_SERVER_ERR_MODIFYDEV"},
        {[&] { return tavik_->DeleteDevice("NEW1", key); }, 21, ""},
        {[&] { return tavik_->DeleteDevice("NEW1", key); }, 20, "IDS_SERVER_ERR_NODEV"},
        {[&] { return tavik_->CheckNameExists("ALICE"); }, 4, ""},
        {[&] { return tavik_->CheckNameExists("carol"); }, 0, ""},
        {[&] { return tavik_->RegisterUser("carol", "c", "", "carol@x.org", "", "", key); }, 5, ""},
        {[&] { return tavik_->RegisterUser("Carol", "c", "", "carol@x.org", "", "", key); }, 4, "IDS_SERVER_ERR_USEREXISTS"},
        {[&] { return tavik_->RegisterUser("dave", "d", "", "no-at-sign", "", "", key); }, 10, "IDS_TAVIKREG_ERREMAIL"},
        {[&] { return tavik_->RegisterUser("x=y", "d", "", "a@b", "", "", key); }, 7, "IDS_TAVIKREG_ERRUSERNAME"},
        {[&] { return tavik_->CheckUserAndEmail("alice", "other@example.com", "en"); }, 37, ""},
        {[&] { return tavik_->ResetPassword("alice", "new", "000000", key); }, 46, "IDS_TAVIKGETPWD_CODEINVALID"},
        {[&] { return tavik_->ChangePassword("n3w", key); }, 11, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Cleared for each case, so an empty expected key means the command wrote no message.
        key.clear();
        EXPECT_EQ(cases[i].call(), cases[i].expect) << "case " << i;
        EXPECT_EQ(key, cases[i].key) << "case " << i;
    }
    // ChangePassword took effect in the simulator's account.
    EXPECT_TRUE(sim_->CheckPassword("alice", "n3w"));
    auto log = sim_->RequestLog();
    // UpdateDevice with true sends 2 last, after the session key and the encoded new name.
    EXPECT_NE(std::find(log.begin(), log.end(), "/updateDevs/" + tavik_->AuthKey() + "/Yard%202/p2/NEW1/2"), log.end());

    // Recovery: the code the service issued (written to its log) resets the password.
    EXPECT_EQ(tavik_->CheckUserAndEmail("alice", "ALICE@example.com", "en"), 0);
    std::string code = sim_->LastCode("alice");
    ASSERT_EQ(code.size(), 6u);
    // An empty new password is refused with 31 and leaves the code unspent, so the next call can
    // still use it.
    EXPECT_EQ(tavik_->ResetPassword("alice", "", code, key), 31);
    EXPECT_EQ(tavik_->ResetPassword("alice", "fresh", code, key), 30);
    // A used code is refused with the same 46 as a wrong one.
    EXPECT_EQ(tavik_->ResetPassword("alice", "again", code, key), 46);   // spent
    EXPECT_EQ(tavik_->Login("alice", "fresh", key), 1);
}

TEST_F(SimFixture, CommandAfterCancelGetsItsOwnResult) {
    // The delayed login is cancelled once the simulator has its request, and its late answer must
    // not become the session.
    sim_->AddHook("login", {cloudsim::Hook::Delay, "", 600, 1});
    std::atomic<int> first{0};
    std::thread t([&] {
        std::string k;
        first = tavik_->Login("alice", "s3cret", k);
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return sim_->RequestLog().size() == 1; }, 10000));
    tavik_->CancelCommand();
    t.join();
    EXPECT_EQ(first.load(), TTavik::Cancelled);
    std::string key;
    // A new login on the same client gets its own result, not the result of the cancelled one.
    EXPECT_EQ(tavik_->Login("bob", "bobpw", key), 1);
    EXPECT_EQ(tavik_->LoginName(), "bob");
    std::vector<Tavik::TDevInfo> list;
    ASSERT_TRUE(tavik_->GetDeviceList(list));
    EXPECT_TRUE(list.empty());   // bob's list, not alice's
    EXPECT_FALSE(tavik_->AuthKey().empty());
}

// The shipped transport against a peer that drips its reply a few bytes a second.
TEST_F(SimFixture, DrippedReplyEndsByCancelOrDeadlineAndTheWorkerServesOn) {
    const std::string host = "127.0.0.1:" + std::to_string(sim_->Port());
    // The 400 leading blanks, dripped by the hook, keep the reply from completing within the test.
    const std::string slow = std::string(400, ' ') + "{\"ret\":0,\"getDevsList\":[]}";
    {
        TTavikConfig c = Config();
        c.timeoutMs = 120000;   // far beyond this test: only the cancel can end the transfer in time
        // Built without a transport, so the shipped one is used.
        TTavik tv(host, c);
        tv.SetOptionIni(ini_.get());
        sim_->AddHook("getDevsList", {cloudsim::Hook::Drip, slow, 200, 1});
        std::atomic<bool> listed{false}, listDone{false};
        std::thread t([&] {
            std::vector<Tavik::TDevInfo> l;
            listed = tv.GetDeviceList(l);
            listDone = true;
        });
        // The cancel comes only after the request reached the simulator, so it hits a transfer in
        // progress.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return sim_->RequestLog().size() == 1; }, 10000));
        tv.CancelCommand();
        EXPECT_TRUE(kvtest::WaitUntil([&] { return listDone.load(); }, 10000));
        // The next command is served at once, not after the dripping reply.
        std::atomic<int> exists{-100};
        std::thread t2([&] { exists = tv.CheckNameExists("alice"); });
        EXPECT_TRUE(kvtest::WaitUntil([&] { return exists.load() != -100; }, 10000)) << "the worker still waits";
        // 4 means the name exists.
        EXPECT_EQ(exists.load(), 4);
        sim_->ResetHooks();
        // The simulator is stopped only when a call is still stuck, which keeps the joins below
        // from hanging.
        if (!listDone || exists == -100) sim_->Stop();   // frees a worker that never let go
        t.join();
        t2.join();
        // A cancelled list call reports failure.
        EXPECT_FALSE(listed.load());
    }
}

TEST_F(SimFixture, DrippedReplyMeetsTheTotalDeadline) {
    TTavikConfig c = Config();
    // 1500 ms bounds the whole call. The hook drips every request (-1), so each try lasts until
    // that limit.
    c.timeoutMs = 1500;
    TTavik tv("127.0.0.1:" + std::to_string(sim_->Port()), c);
    tv.SetOptionIni(ini_.get());
    sim_->AddHook("existsName", {cloudsim::Hook::Drip, std::string(400, ' ') + "4", 200, -1});
    std::atomic<int> exists{-100};
    std::thread t([&] { exists = tv.CheckNameExists("alice"); });
    // 15 s leaves room for both tries of 1500 ms, while a drip without a total limit would outlast
    // it.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return exists.load() != -100; }, 15000)) << "no total deadline";
    sim_->ResetHooks();
    if (exists == -100) sim_->Stop();
    t.join();
    EXPECT_EQ(exists.load(), -2);   // both tries timed out: unreachable
}

TEST_F(SimFixture, RedirectsNeverTakeTheLoginPathToAnotherHost) {
    std::atomic<int> stolen{0};
    // A second server on another loopback port answers any request with a key and counts what
    // reaches it.
    kvtest::LoopbackHttpServer elsewhere([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        ++stolen;
        const std::string r = kvtest::HttpReply("200 OK", "{\"ret\":0,\"authkey\":\"STOLEN\"}");
        s.SendAll(r.data(), r.size());
    });
    TTavik tv("127.0.0.1:" + std::to_string(sim_->Port()), Config());
    tv.SetOptionIni(ini_.get());
    std::string key;
    // Six redirects cover every attempt of the login.
    sim_->AddHook("login", {cloudsim::Hook::Redirect, "http://127.0.0.1:" + std::to_string(elsewhere.Port()), 0, 6});
    // A redirect to another port is not followed, so the login sees no answer (-2) and nothing
    // reaches the other server.
    EXPECT_EQ(tv.Login("alice", "s3cret", key), -2);
    EXPECT_EQ(stolen.load(), 0) << elsewhere.LastRequest();
    EXPECT_FALSE(tv.IsLoggedIn());
    // A redirect to the same service is followed.
    sim_->AddHook("login", {cloudsim::Hook::Redirect, "http://127.0.0.1:" + std::to_string(sim_->Port()), 0, 1});
    EXPECT_EQ(tv.Login("alice", "s3cret", key), 1);
}

TEST(CloudSimProgram, PrintsItsPortAndServesUntilTerminated) {
    kvtest::TempDir tmp("kvsim");
    const std::string dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    // The temporary stream closes at the end of the statement, so the seed is on disk before the
    // program starts. Its lines are a comment, an account (name, password, e-mail) and a device
    // (account, ID, name, user, password).
    std::ofstream(dir + "seed.txt") << "# demo\naccount|demo|demo123|demo@example.com\n"
                                       "device|demo|DEMO0000000001|Hall|admin|pw\n";
    kvtest::ChildProcess sim;
    // With --port 0 the program picks the port and prints it as its first line.
    ASSERT_TRUE(sim.Start({std::string(KV_BINARY_DIR) + "/tools/cloudsim/cloudsim", "--port", "0", "--db",
                           dir + "c.db", "--seed", dir + "seed.txt", "--log", dir + "sim.log"}));
    std::string line;
    ASSERT_TRUE(sim.ReadLine(line));
    // atoi gives 0 for a line that is not a number, and the next check refuses that.
    int port = std::atoi(line.c_str());
    ASSERT_GT(port, 0);
    {
        TTavik tv("127.0.0.1:" + std::to_string(port), Config());
        kv::IniFile ini(dir + "Option.ini");
        tv.SetOptionIni(&ini);
        std::string key;
        EXPECT_EQ(tv.Login("demo", "demo123", key), 1);
        std::vector<Tavik::TDevInfo> list;
        ASSERT_TRUE(tv.GetDeviceList(list));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, "Hall");
        // This check makes the service write a recovery code to its log, which is looked for
        // below.
        EXPECT_EQ(tv.CheckUserAndEmail("demo", "demo@example.com", "en"), 0);
    }
    // Terminate returns the wait status, so the program must have exited normally with 0.
    const int status = sim.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream log(dir + "sim.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("recovery code for demo: "), std::string::npos);
    EXPECT_EQ(all.find("demo123"), std::string::npos);   // no password in its log
}
