// The video wall: layouts from the file, placing, pages, groups, the key cell and selection.
#include <QFile>
#include <QWidget>

#include "media/split_show.h"
#include "platform/ini_file.h"
#include "wall_fixture.h"

namespace {

// Fixture for the wall tests: it writes layout files into the per-test folder made by WallTest,
// builds device trees of test devices, and prints which device each cell shows.
class WallLayoutTest : public WallTest {
protected:
    // Writes "Layout.ini" (or another spelling) into the program folder.
    void WriteLayout(const std::string& text, const char* name = "Layout.ini") {
        // The file goes into dir, the temporary folder that WallTest::SetUp passed to
        // InitProgramPaths. QFile closes and flushes when f leaves scope, so a test can read the
        // file right after this call.
        QFile f(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.c_str());
    }
    // The trailing slash matters: callers join file names straight onto it, as in Folder() +
    // "nofile.ini".
    std::string Folder() const { return dir.path().toStdString() + "/"; }
    std::vector<std::shared_ptr<FakeDevice>> Devices(int n) {
        std::vector<std::shared_ptr<FakeDevice>> v;
        // IDs are "cam0" to "cam{n-1}", so expected strings from Bound name each device by its
        // index.
        for (int i = 0; i < n; ++i) v.push_back(std::make_shared<FakeDevice>("cam" + std::to_string(i)));
        return v;
    }
    // One top-level device per group (a flat tree).
    static std::vector<TWallTreeNode> Flat(const std::vector<std::shared_ptr<FakeDevice>>& devs) {
        std::vector<TWallTreeNode> top;
        for (auto& d : devs) top.push_back({d, {}});
        return top;
    }
    // Gives one ID per cell in cell order, "-" for a cell with no device, joined by single spaces
    // with no trailing space. For example, four cells with two devices give "cam4 cam5 - -".
    static std::string Bound(TSplitShow& wall) {
        std::string s;
        for (int i = 0; i < wall.PaneCount(); ++i) {
            auto d = wall.Pane(i)->GetDevice();
            s += (d ? d->GetID() : std::string("-")) + (i + 1 < wall.PaneCount() ? " " : "");
        }
        return s;
    }
    QWidget host;
    void SetUp() override {
        WallTest::SetUp();
        // The layout tests expect cells inside QRect(0, 0, 802, 602); in the 800x600 quad layout,
        // cells start at x=1 and y=1.
        host.resize(802, 602);
    }
};

}  // namespace

// For each layout in the shipped file, the cell count must match the parser, and each cell must
// lie inside the host with a positive width. covered holds the union of earlier cells, so
// intersects catches any overlap with any of them.
TEST_F(WallLayoutTest, EveryShippedLayoutBuildsItsCellsInsideTheHost) {
    const std::string shipped = std::string(KV_SOURCE_DIR) + "/resources/";
    const std::vector<std::string> names = ReadLayoutNames(shipped);
    ASSERT_FALSE(names.empty());
    for (const char* required : {"1 x 1", "2 x 2", "3 x 3", "4 x 4"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    TSplitShow wall(&host);
    for (const std::string& name : names) {
        wall.ApplyLayout(shipped, name);
        // The expected count comes straight from ReadWallLayout, so the wall and the parser must
        // agree on how entries expand.
        const TWallLayout l = ReadWallLayout(FindLayoutFile(shipped), name);
        EXPECT_GT(wall.PaneCount(), 0) << name;
        EXPECT_EQ(wall.PaneCount(), l.CellCount) << name;
        QRegion covered;
        for (int i = 0; i < wall.PaneCount(); ++i) {
            const QRect g = wall.Pane(i)->geometry();
            EXPECT_TRUE(QRect(0, 0, 802, 602).contains(g)) << name << " cell " << i;
            EXPECT_GT(g.width(), 0) << name;
            EXPECT_FALSE(covered.intersects(g)) << name << " cell " << i << " overlaps";
            covered += g;
        }
    }
}

TEST_F(WallLayoutTest, CellsArePlacedScaledToTheHost) {
    // The single entry expands into 4 cells, a 2x2 grid of 400x300 in an 800x600 design.
    WriteLayout("[quad]\nw=800\nh=600\n1=0,0,400,300,0,0,2,2\n");
    TSplitShow wall(&host);
    wall.ApplyLayout(Folder(), "quad");
    ASSERT_EQ(wall.PaneCount(), 4);
    // The right column is 399 wide and the bottom row is 299 tall, while the left and top cells
    // are 400 and 300.
    const QRect expect[] = {{1, 1, 400, 300}, {401, 1, 399, 300}, {1, 301, 400, 299}, {401, 301, 399, 299}};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wall.Pane(i)->geometry(), expect[i]) << i;
}

TEST_F(WallLayoutTest, AMalformedEntryEndsTheLayout) {
    // Entry 1 gives 2x2 = 4 cells and entry 3 gives 1. The valid entry 2 adds 2x1 = 2, for 7 in
    // all. Any bad or empty entry 2 stops reading there, so entry 3 is dropped as well and the
    // count stays at 4.
    struct Case { const char* entry2; int cells; } cases[] = {
        {"0,0,1,1,0,0,2,1", 7},
        {"0,0,400,300,0,0,2", 4},           // seven values
        {"0,0,a,300,0,0,2,2", 4},           // not a number
        {"0,0,1,1,0,0,0,5", 4},             // no columns
        {"0,0,1,1,0,0,100000,100000", 4},   // more cells than a wall holds
        {"", 4},
    };
    for (const Case& c : cases) {
        WriteLayout(std::string("[x]\nw=4\nh=4\n1=0,0,1,1,0,0,2,2\n2=") + c.entry2 + "\n3=0,0,1,1,0,0,1,1\n");
        EXPECT_EQ(ReadWallLayout(FindLayoutFile(Folder()), "x").CellCount, c.cells) << c.entry2;
    }
    // An unknown section or a missing file gives zero cells rather than an error.
    EXPECT_EQ(ReadWallLayout(FindLayoutFile(Folder()), "missing").CellCount, 0);
    EXPECT_EQ(ReadWallLayout(Folder() + "nofile.ini", "x").CellCount, 0);
}

TEST_F(WallLayoutTest, TheFileIsFoundWhateverTheCaseOfItsName) {
    // The file is written with a lower-case name while the lookup is by folder alone. It must
    // still be found on a case-sensitive file system.
    WriteLayout("[1 x 1]\nw=1\nh=1\n1=0,0,1,1,0,0,1,1\n", "layout.ini");
    TSplitShow wall(&host);
    wall.ApplyLayout(Folder(), "1 x 1");
    EXPECT_EQ(wall.PaneCount(), 1);
}

// Six devices on four cells give pages at offsets 0 and 4; the second page leaves two cells empty.
TEST_F(WallLayoutTest, DevicePagesTurnAndStopAtTheEnds) {
    WriteLayout("[2 x 2]\nw=2\nh=2\n1=0,0,1,1,0,0,2,2\n");
    auto devs = Devices(6);
    TSplitShow wall(&host);
    wall.LoadGroups(Flat(devs));
    wall.ApplyLayout(Folder(), "2 x 2");
    EXPECT_EQ(Bound(wall), "cam0 cam1 cam2 cam3");
    bool prev, next;
    wall.CanTurnPage(prev, next);
    EXPECT_FALSE(prev);
    EXPECT_TRUE(next);
    wall.TurnPage(true, 0);
    EXPECT_EQ(Bound(wall), "cam4 cam5 - -");
    wall.CanTurnPage(prev, next);
    EXPECT_TRUE(prev);
    EXPECT_FALSE(next);
    wall.TurnPage(true, 0);  // the last page: nothing changes
    // The offset stays at 4, the first device of the last page.
    EXPECT_EQ(wall.PageOffset(), 4);
    wall.TurnPage(false, 0);
    EXPECT_EQ(Bound(wall), "cam0 cam1 cam2 cam3");
    // Index 5 lies on the page covering 4 to 7, so the offset is 4 again. That puts devs[5] on
    // screen, so the selection below can find its cell.
    wall.ShowDevicePage(devs[5].get(), 5);
    EXPECT_EQ(wall.PageOffset(), 4);
    wall.SelectDevicePane(devs[5].get());
    EXPECT_EQ(wall.GetSelectedDevice(), devs[5]);
    // ClearPanes unbinds every cell but keeps the cell count.
    wall.ClearPanes();
    EXPECT_EQ(Bound(wall), "- - - -");
}

TEST_F(WallLayoutTest, KeyCellTakesTheFirstDeviceAndItsSlotStaysEmpty) {
    WriteLayout("[k0]\nw=2\nh=2\nkey=0\n1=0,0,1,1,0,0,2,2\n[k3]\nw=2\nh=2\nkey=3\n1=0,0,1,1,0,0,2,2\n");
    auto devs = Devices(10);
    TSplitShow wall(&host);
    wall.LoadGroups(Flat(devs));
    // Key 3 is refused and gives -1, as the comment on the next line says.
    wall.ApplyLayout(Folder(), "k3");
    EXPECT_EQ(wall.KeyPane(), -1);  // the last cell cannot be the key
    wall.ClearPanes();
    wall.ApplyLayout(Folder(), "k0");
    EXPECT_EQ(wall.KeyPane(), 0);
    // The key cell 0 takes the first device, cell 1 stays empty, and cells 2 and 3 continue. Each
    // page therefore advances three devices, so the next page starts at cam3.
    EXPECT_EQ(Bound(wall), "cam0 - cam1 cam2");
    wall.TurnPage(true, 0);
    EXPECT_EQ(Bound(wall), "cam3 - cam4 cam5");
    wall.SelectDevicePane(devs[4].get());
    EXPECT_EQ(wall.GetSelectedDevice(), devs[4]);
    wall.ClearPanes();
}

// Group 0 flattens to cam0, cam1 and cam2, including its sub-group. cam3 forms a group alone, and
// the empty third node is dropped, leaving two groups.
TEST_F(WallLayoutTest, GroupRotationWrapsInsideEachGroup) {
    WriteLayout("[1 x 2]\nw=2\nh=1\n1=0,0,1,1,0,0,2,1\n");
    auto devs = Devices(4);
    // A group of three devices (one inside a sub-group), a device on its own, an empty group.
    std::vector<TWallTreeNode> top(3);
    top[0].Children = {{devs[0], {}}, {nullptr, {{devs[1], {}}, {devs[2], {}}}}};
    top[1].Device = devs[3];
    TSplitShow wall(&host);
    wall.SetTurnPageMode(1);
    wall.LoadGroups(top);
    ASSERT_EQ(wall.Groups().size(), 2u);
    wall.ApplyLayout(Folder(), "1 x 2");
    // In this mode each cell follows one group. Forward turns cycle cell 0 through cam0, cam1,
    // cam2 and back, while the one-device group keeps cam3. Going back from cam0 wraps to cam2.
    EXPECT_EQ(Bound(wall), "cam0 cam3");
    const char* expect[] = {"cam1 cam3", "cam2 cam3", "cam0 cam3"};
    for (const char* e : expect) {
        wall.TurnPage(true, 0);
        EXPECT_EQ(Bound(wall), e);
    }
    wall.TurnPage(false, 0);
    EXPECT_EQ(Bound(wall), "cam2 cam3");
    wall.ClearPanes();
}

TEST_F(WallLayoutTest, SelectionRaisesTheEventOnlyWhenItChanges) {
    WriteLayout("[2 x 2]\nw=2\nh=2\n1=0,0,1,1,0,0,2,2\n");
    TSplitShow wall(&host);
    std::vector<TfrmRemote_Paint*> events;
    wall.SetOnSelect([&](TfrmRemote_Paint* c, int) { events.push_back(c); });
    wall.ApplyLayout(Folder(), "2 x 2");
    // Indices outside 0 to 3 are ignored: no event is raised and nothing is selected.
    for (int bad : {-1, 4, 100}) wall.SelectPane(bad);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(wall.GetSelectedPane(), nullptr);
    wall.SelectPane(2);
    // Selecting the cell that is already selected raises nothing, so exactly one event is
    // recorded.
    wall.SelectPane(2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], wall.Pane(2));
    // From cell 2, one step reaches cell 3; the later steps do not wrap to cell 0.
    wall.SelectNextPane(true);
    wall.SelectNextPane(true);
    wall.SelectNextPane(true);  // stays on the last cell
    EXPECT_EQ(wall.GetSelectedPane(), wall.Pane(3));
    int selected = 0;
    for (int i = 0; i < wall.PaneCount(); ++i) selected += wall.Pane(i)->IsSelected();
    EXPECT_EQ(selected, 1);
}

TEST_F(WallLayoutTest, BroadcastReachesEveryCell) {
    WriteLayout("[2 x 2]\nw=2\nh=2\n1=0,0,1,1,0,0,2,2\n");
    auto devs = Devices(4);
    TSplitShow wall(&host);
    wall.LoadGroups(Flat(devs));
    wall.ApplyLayout(Folder(), "2 x 2");
    // GOverlay is copied, edited and stored back. The broadcast then makes each cell take the new
    // name position as its first OSD's Anchor.
    TOverlayOptions ov = GOverlay.get();
    ov.NamePos = 8;
    GOverlay = ov;
    wall.BroadcastMessage(2024, 0, 0);
    for (int i = 0; i < wall.PaneCount(); ++i) EXPECT_EQ(wall.Pane(i)->Renderer().GetDrawer()->GetOSD(0)->Anchor, 8);
    wall.ClearPanes();
}

TEST_F(WallLayoutTest, ShippedLayoutsWithOneBigCellPutTheFirstDeviceThere) {
    const std::string shipped = std::string(KV_SOURCE_DIR) + "/resources/";
    auto devs = Devices(4);
    TSplitShow wall(&host);
    wall.LoadGroups(Flat(devs));
    int bigLayouts = 0;
    for (const std::string& name : ReadLayoutNames(shipped)) {
        wall.ApplyLayout(shipped, name);
        int big = 0, bigCount = 0;
        // big ends as the cell with the largest area. bigCount counts cells whose doubled area
        // exceeds it, which always includes big itself. A 2x2 grid counts 4, so it has no key
        // cell.
        auto area = [&](int i) { return wall.Pane(i)->width() * wall.Pane(i)->height(); };
        for (int i = 1; i < wall.PaneCount(); ++i)
            if (area(i) > area(big)) big = i;
        // One big cell: at least twice the size of every other.
        for (int i = 0; i < wall.PaneCount(); ++i)
            if (area(i) * 2 > area(big)) ++bigCount;
        // Layouts with one cell also have no key cell.
        if (bigCount != 1 || wall.PaneCount() == 1) {
            EXPECT_EQ(wall.KeyPane(), -1) << name;
            continue;
        }
        ++bigLayouts;
        EXPECT_EQ(wall.KeyPane(), big) << name;
        EXPECT_EQ(wall.Pane(big)->GetDevice(), devs[0]) << name;
        wall.ClearPanes();
    }
    // Exactly three shipped layouts have a single big cell; the message names them.
    EXPECT_EQ(bigLayouts, 3) << "1 + 5, 1 + 7, 1 + 12";
}
