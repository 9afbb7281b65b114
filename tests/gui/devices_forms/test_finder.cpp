// The device finder against camsim's LAN responders on loopback: every family, repeated and
// changed answers, malformed replies and records of another family, closing while a search runs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "devices/discovery/lan_search.h"
#include "devices/discovery/t924_series.h"
#include "devices/forms/frm_dev_multi_add.h"
#include "devices/forms/frm_finder_638.h"
#include "forms_world.h"
#include "core/settings.h"
#include "platform/socket.h"
#include "support/loopback_http.h"

#include <cstring>

using namespace formtest;
using lantest::WaitPumping;

namespace {

// Each instance runs the shared form world with one search kind as its parameter, against the full
// loopback LAN where every family's camera answers.
class FinderKinds : public FormTest, public ::testing::WithParamInterface<int> {};

TEST_P(FinderKinds, ListsTheCameraOfItsFamily) {
    const int kind = GetParam();
    // The simulated camera of this kind, whose fields the listed row must carry.
    const camsim::LanDevice cam = lantest::Device(kind);
    TfrmFinder_638 form(nullptr, lan->net);
    ASSERT_TRUE(form.SetSearchKind(kind));
    form.show();
    // At least one row is awaited first; the exact count is only checked after the kind-8 row is
    // complete, so a late second row would still fail the test.
    ASSERT_TRUE(WaitPumping([&] { return form.RowCount() >= 1; })) << "kind " << kind;
    if (kind == 8) {
        // The dynamic DNS step of the binary family completes the listed row.
        ASSERT_TRUE(WaitPumping([&] { return form.RowRecord(0)->DdnsUser == cam.ddnsUser; }));
    }
    ASSERT_EQ(form.RowCount(), 1) << "only the camera of this family answers";
    const TDevInfo& r = *form.RowRecord(0);
    EXPECT_EQ(r.SearchKind, kind);
    EXPECT_EQ(r.MacKey, cam.mac);
    EXPECT_EQ(r.IP, cam.ip);
    EXPECT_EQ(r.HttpPort, cam.httpPort);
    if (kind != 3) {
        EXPECT_EQ(r.DevName, cam.name);   // uiv2 replies carry no name
    }
    EXPECT_EQ(form.ListView->topLevelItem(0)->text(2).toStdString(), cam.ip);
    // Only checks that the count label contains the digit 1 somewhere in its text.
    EXPECT_NE(form.lblDevNum->text().toStdString().find("1"), std::string::npos);
    // OK hands the selected record back.
    form.ListView->setCurrentItem(form.ListView->topLevelItem(0));
    form.btnOK->click();
    // 1 is the accepted result, set by OK when a row is current.
    EXPECT_EQ(form.result(), 1);
    EXPECT_EQ(form.SelectedDevice().MacKey, cam.mac);
}

// Kind 7 is not among the families run here.
INSTANTIATE_TEST_SUITE_P(EveryFamily, FinderKinds, ::testing::Values(0, 1, 2, 3, 4, 5, 6, 8, 9, 10));

// A reply counts by its record, from whatever port it comes: one that breaks its family's layout
// or belongs to another family than the one searched is left out.
TEST_F(FormTest, FinderTakesRecordsByTheirLayoutFromAnyPort) {
    // The default LAN is dropped so that only the datagrams this test sends reach the finder.
    lan.reset();
    lan = std::make_unique<lantest::LoopbackLan>(false);   // nobody answers on its own
    ASSERT_TRUE(lan->ok);
    TfrmFinder_638 form(nullptr, lan->net);
    ASSERT_TRUE(form.SetSearchKind(0));
    // The port the finder's listener is bound to; every reply below is sent there.
    const uint16_t target = form.IdUDPServer1->Port();
    ASSERT_NE(target, 0);
    kv::SockAddr to;
    to.ip = kv::kLoopback;
    to.port = target;
    kv::UdpSocket familyPort, elsewhere;
    // One sender uses the port the searched family answers from, the other an ephemeral port, to
    // show the source port does not matter.
    ASSERT_TRUE(familyPort.Bind(kv::kLoopback, lan->net.PortSq610, true));
    ASSERT_TRUE(elsewhere.Bind(kv::kLoopback, 0));
    // Builds a record of the searched family in which macLast becomes the last MAC byte; pastEnd
    // appends bytes that break the layout, and a closing zero ends every record.
    auto reply = [](uint8_t macLast, bool pastEnd) {
        std::vector<uint8_t> b = {'S', 'Q', '6', '1', '0', 16, 6, 2, 0, 0, 0, 0, macLast, 17, 4, 127, 0, 0, 1};
        if (pastEnd) b.insert(b.end(), {32, 200, 'x'});
        b.push_back(0);
        return b;
    };
    // MAC endings tell the cases apart: 1 is malformed, 2 comes from another port, 3 is good, so
    // only rows ending in 02 and 03 may appear.
    const auto malformed = reply(1, true), fromElsewhere = reply(2, false), good = reply(3, false);
    // A header cut short and a 120-byte record tagged for another family, neither of which may
    // yield a row.
    const std::vector<uint8_t> garbage = {'S', 'Q', '6'};
    std::vector<uint8_t> otherFamily(120, 0);
    std::memcpy(otherFamily.data(), "IMAGIAREPLY", 11);
    familyPort.SendTo(to, malformed.data(), malformed.size());
    familyPort.SendTo(to, garbage.data(), garbage.size());
    familyPort.SendTo(to, otherFamily.data(), otherFamily.size());
    elsewhere.SendTo(to, fromElsewhere.data(), fromElsewhere.size());
    familyPort.SendTo(to, good.data(), good.size());
    ASSERT_TRUE(WaitPumping([&] { return form.RowCount() >= 2; }));
    // Anything left to come has had its time.
    WaitPumping([&] { return form.RowCount() > 2; }, 300);
    ASSERT_EQ(form.RowCount(), 2);
    // A set, so the check does not depend on which row sorts first.
    std::set<std::string> macs = {form.RowRecord(0)->MacText, form.RowRecord(1)->MacText};
    EXPECT_EQ(macs, (std::set<std::string>{"020000000002", "020000000003"}));
}

TEST_F(FormTest, FinderRowsUpdateInPlaceAndSortAndGrey) {
    TfrmFinder_638 form(nullptr, lan->net);
    // a's address is in this list, so a's row is shown grey.
    form.SetExistingAddresses(";192.168.1.10:81");
    TDevInfo a;
    a.SearchKind = 0;
    a.MacText = "aa";
    a.IP = "192.168.1.10";
    a.DevName = "b-cam";
    TDevInfo b = a;
    b.MacText = "bb";
    b.IP = "192.168.1.9";
    b.DevName = "A-cam";
    // true means a new row was added; the same record again adds nothing and gives false.
    EXPECT_TRUE(form.AddOrUpdate(a));
    EXPECT_FALSE(form.AddOrUpdate(a));
    EXPECT_TRUE(form.AddOrUpdate(b));
    ASSERT_EQ(form.RowCount(), 2);
    // As text "10" would come before "9"; numeric order puts .9 first.
    EXPECT_EQ(form.RowRecord(0)->IP, "192.168.1.9") << "by address, as numbers";
    EXPECT_FALSE(form.RowGrey(0)) << ".9 is not .10";
    EXPECT_TRUE(form.RowGrey(1));
    // A record differing from a only in Version leaves the stored row as it was.
    TDevInfo versionOnly = a;
    versionOnly.Version = "2";
    form.AddOrUpdate(versionOnly);
    EXPECT_EQ(form.RowRecord(1)->Version, "");
    TDevInfo moved = a;
    moved.IP = "192.168.1.1";
    // A changed address of a known MAC is an update, not a new row, so false; as .1 it now sorts
    // first.
    EXPECT_FALSE(form.AddOrUpdate(moved));
    ASSERT_EQ(form.RowCount(), 2);
    EXPECT_EQ(form.RowRecord(0)->IP, "192.168.1.1") << "updated in place, sorted again";
    // The first sort by column 0 orders names ignoring case; the second call reverses that order.
    form.SortBy(0);
    EXPECT_EQ(form.RowRecord(0)->DevName, "A-cam") << "names without letter case";
    form.SortBy(0);
    EXPECT_EQ(form.RowRecord(0)->DevName, "b-cam");
    // OK without a selection asks for one.
    form.show();
    // With no current item, OK must not accept and instead shows one message box, which the
    // world's desktop records.
    form.ListView->setCurrentItem(nullptr);
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString("IDS_SELECT_DEV"));
}

TEST_F(FormTest, ClosingTheFinderWhileSearchingIsClean) {
    // For each kind a finder is opened, made to query, cancelled and destroyed while replies may
    // still be on their way.
    for (int kind : {9, 4, 6, 8, 0}) {
        auto form = std::make_unique<TfrmFinder_638>(nullptr, lan->net);
        ASSERT_TRUE(form->SetSearchKind(kind));
        form->show();
        form->SendQueries();
        form->btnCancel->click();
        EXPECT_EQ(form->RowCount(), 0);
        form.reset();   // replies and deliveries still on their way find no form
        // Waits until no search remains running, so nothing left from one kind reaches the next
        // form.
        ASSERT_TRUE(WaitPumping([] { return static_cast<TT924Series&>(Get924Series()).RunningSearches() == 0; }));
    }
    // A finder that stays open after them still finds its camera.
    TfrmFinder_638 form(nullptr, lan->net);
    ASSERT_TRUE(form.SetSearchKind(9));
    form.show();
    EXPECT_TRUE(WaitPumping([&] { return form.RowCount() == 1; }));
}

}  // namespace

namespace {

TEST_F(FormTest, MakerFiltersTakeOnlyTheMakersCameras) {
    lan.reset();
    lan = std::make_unique<lantest::LoopbackLan>(false);
    ASSERT_TRUE(lan->ok);
    // uiv2 (editions with the filter): the status page of the camera must carry the mark.
    kvtest::LoopbackHttpServer marked([](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        s.SendAll(kvtest::HttpReply("200 OK", r.path == "/get_status.cgi" ? "var maker_mark=\"K2\";\r\n" : ""));
    });
    kvtest::LoopbackHttpServer other([](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        s.SendAll(kvtest::HttpReply("200 OK", "var sys_ver=\"1\";\r\n"));
    });
    // Two cameras of kind 3 that differ only in MAC and in which server answers their status page.
    auto mine = lantest::Device(3), foreign = lantest::Device(3);
    mine.httpPort = marked.Port();
    foreign.mac = "0200AABBCCF3";
    foreign.httpPort = other.Port();
    lan->responder.AddDevice(foreign);
    lan->responder.AddDevice(mine);
    // The edition is saved, set to the one with the filter for the block below, then put back.
    const int verType = GVerType.load();
    GVerType = 1033;
    {
        TfrmFinder_638 form(nullptr, lan->net);
        ASSERT_TRUE(form.SetSearchKind(3));
        form.show();
        // Waiting for the foreign camera's server to be asked as well shows its camera was checked
        // and left out, not still pending.
        ASSERT_TRUE(WaitPumping([&] { return form.RowCount() == 1 && other.Served() >= 1; }));
        EXPECT_EQ(form.RowRecord(0)->MacKey, mine.mac);
    }
    GVerType = verType;

    // MO_I: only versions with the maker's prefixes.
    GCheckDevFactory = true;
    TfrmFinder_638 form(nullptr, lan->net);
    ASSERT_TRUE(form.SetSearchKind(2));
    kv::SockAddr to;
    to.ip = kv::kLoopback;
    to.port = form.IdUDPServer2->Port();
    kv::UdpSocket familyPort;
    ASSERT_TRUE(familyPort.Bind(kv::kLoopback, lan->net.PortImagia, true));
    // A record of this family: macLast sets the second character of the MAC text and major a
    // version byte; 9 stands for a foreign version, 1 for the maker's.
    auto reply = [](uint8_t macLast, uint8_t major) {
        std::vector<uint8_t> b(23 + 64, 0);
        std::memcpy(b.data(), "MO_I", 4);
        b[4] = 1;
        b[15] = 64;
        b[23] = '0', b[24] = static_cast<char>('0' + macLast);
        b[23 + 54] = major, b[23 + 55] = 2;
        return b;
    };
    const auto foreignReply = reply(1, 9), ownReply = reply(2, 1);
    familyPort.SendTo(to, foreignReply.data(), foreignReply.size());
    familyPort.SendTo(to, ownReply.data(), ownReply.size());
    ASSERT_TRUE(WaitPumping([&] { return form.RowCount() >= 1; }));
    ASSERT_EQ(form.RowCount(), 1);
    // Only the reply with macLast 2 is listed.
    EXPECT_EQ(form.RowRecord(0)->MacText, "02");
}

}  // namespace

namespace {

TEST_F(FormTest, InventedDevicesCannotGrowTheListsWithoutEnd) {
    TfrmFinder_638 finder(nullptr, lan->net);
    TfrmDev_MultiAdd multi(nullptr, lan->net);
    // 1100 distinct MACs and addresses: i/250 and i%250 give each i its own address, so every
    // record would be a new row.
    for (int i = 0; i < 1100; ++i) {
        TDevInfo r;
        r.SearchKind = 0;
        r.MacText = "mac" + std::to_string(i);
        r.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        finder.AddOrUpdate(r);
        multi.AddFound(r);
    }
    // Both lists stop at the same bound however many records arrive.
    EXPECT_EQ(finder.RowCount(), static_cast<int>(kMaxLanRows));
    EXPECT_EQ(multi.RowCount(), static_cast<int>(kMaxLanRows));
}

}  // namespace

namespace {

TEST_F(FormTest, MulticastFinderWithoutItsSocketSaysSo) {
    // Joining the multicast group fails, so setting kind 6 returns false and shows one error box.
    lan->net.Group = kv::kLoopback;   // not a group: the listener cannot join it
    TfrmFinder_638 form(nullptr, lan->net);
    EXPECT_FALSE(form.SetSearchKind(6));
    ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString("IDS_ERRCREATE912SOCKET"));
    EXPECT_EQ(w->desktop.MessageBoxes()[0].caption, GetResString("IDS_ERROR"));
}

}  // namespace
