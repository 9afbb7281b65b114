#pragma once
// The choice of a device type for a new device: one item per usable section of "DevType.dat".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "devices/device_services.h"

class QButtonGroup;
class QGroupBox;
class QPushButton;
class TRemote_Dev_Base;

class TfrmSelectDevType : public QDialog {
public:
    struct TTypeKey {
        int id = 0, maintype = 0, subtype = 0;
    };
    explicit TfrmSelectDevType(QWidget* parent = nullptr);
    void reject() override { done(2); }

    int Count() const { return static_cast<int>(FKeys.size()); }
    // The new, unconfigured device of the chosen type under ID, given Factories; null without a choice.
    std::shared_ptr<TRemote_Dev_Base> CreateSelectedDevice(const std::string& ID, TDeviceFactoriesPtr Factories = {}) const;

    // The key of an item, built in 64 bits so that a large id cannot overflow.
    static int64_t MakeTypeKey(const TTypeKey& Key);
    static TTypeKey SplitTypeKey(int64_t Key);

    QGroupBox* cmbDevType = nullptr;
    QButtonGroup* cmbDevTypeGroup = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<TTypeKey> FKeys;
};

// Types that have a settings dialog (the only ones a user can configure when adding).
bool HasSettingsDialog(int DevType);
