// The icons of the alarm action items and of their option panels come from the library's
// resources: every item of the registry has one, found without regard to case.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "alarms/ai_base.h"
#include "alarms/ai_save_items.h"

namespace {
class NamedItem : public TAI_Base {
public:
    explicit NamedItem(std::string Name) : name_(std::move(Name)) {}
    std::string IconName() const override { return name_; }

private:
    std::string name_;
};
}  // namespace

// The list holds "AlarmIcon_Tel" and "AlarmIcon_TEL", so two spellings that differ only in case
// must both find an icon, while an empty name and an unknown name must give a null image.
TEST(AlarmItemIcons, EveryItemOfTheRegistryHasItsIcon) {
    for (const char* name : {"AlarmIcon_Email", "AlarmIcon_SMS", "AlarmIcon_Snd", "AlarmIcon_CallApp", "AlarmIcon_CallUrl",
                             "AlarmIcon_FTP", "AlarmIcon_Tel", "AlarmIcon_TEL", "AlarmIcon_USBGPIO", "AlarmIcon_DevSnd",
                             "AlarmIcon_SaveVideo", "AlarmIcon_SavePic", "AlarmIcon_SMSModem", "AlarmIcon_JiShu",
                             "AlarmIcon_Skype", "AlarmIcon_Preset"}) {
        NamedItem item(name);
        const QImage icon = item.GetIcon();
        // ASSERT stops the test here, so the pixel reads below never run on a null image.
        ASSERT_FALSE(icon.isNull()) << name;
        EXPECT_EQ(icon.size(), QSize(16, 16)) << name;
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << name << ": a rounded plate, its corner see-through";
        // Point (8, 2) lies inside the plate, away from its corners, so it must be fully opaque.
        EXPECT_EQ(qAlpha(icon.pixel(8, 2)), 255) << name;
    }
    EXPECT_TRUE(NamedItem("").GetIcon().isNull());
    EXPECT_TRUE(NamedItem("AlarmIcon_Nope").GetIcon().isNull());
}

TEST(AlarmItemIcons, OptionPanelsShowTheirItemsIcon) {
    TAI_SaveVideo video;
    TAI_SavePic pictures;
    TAI_JiShu series;
    for (TAI_Base* item : std::initializer_list<TAI_Base*>{&video, &pictures, &series}) {
        // Each panel is built without a parent and freed before the next item, and its "Image1"
        // label must carry a non-null pixmap.
        QWidget* panel = item->GetOptionForm(nullptr, true);
        ASSERT_TRUE(panel);
        auto* image = panel->findChild<QLabel*>(QStringLiteral("Image1"));
        ASSERT_TRUE(image);
        EXPECT_FALSE(image->pixmap().isNull()) << panel->objectName().toStdString();
        item->FreeOptionForm();
    }
}
