#pragma once
// Batch add: searches every family the device-type table knows, lists the devices found, marks
// those already configured and makes device objects for the checked rows.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_services.h"
#include "devices/forms/frm_lan_search_base.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TRemote_Dev_Base;

class TfrmDev_MultiAdd : public TfrmLanSearch_Base {
public:
    // Net: where the searches go (the families' own values by default).
    explicit TfrmDev_MultiAdd(QWidget* parent = nullptr, TLanSearchNet Net = {});
    ~TfrmDev_MultiAdd() override;

    // The configured devices: their connecting address texts with their names.
    void SetExistingDevices(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices);
    void SetExistingAddresses(const std::vector<std::pair<std::string, std::string>>& AddressNames) {
        FExisting = AddressNames;
    }
    static std::shared_ptr<TRemote_Dev_Base> CreateDeviceFromInfo(const TDevInfo& Info, TDeviceFactoriesPtr Factories = {});

    void SendQueries() override;
    void Refresh();
    void AddFound(const TDevInfo& Info);
    bool MatchExistingDevice(const TDevInfo& Info);
    void SetAllChecked(bool On);
    // The records of the checked rows, in row order.
    std::vector<TDevInfo> CheckedRecords() const;
    int RowCount() const;
    const TDevInfo* RowRecord(int Row) const;
    bool FamilySearched(int Kind) const;

    QTreeWidget* ListView1 = nullptr;
    QLabel* lblDevNum = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnRefresh = nullptr;
    QCheckBox* chkShowIgnore = nullptr;
    QToolButton* spbSelAll = nullptr;
    QToolButton* spbUnselAll = nullptr;

protected:
    void ReadDatagram(const uint8_t* Data, size_t Len, const kv::SockAddr& From) override;

private:
    void Rebuild();
    void AddRow(size_t Index);
    void SortAndNumber();

    bool F901 = false, F902 = false, F903 = false, F906 = false, F911 = false, F912 = false, F918 = false,
         F924 = false;
    std::vector<TDevInfo> FKept;
    std::vector<bool> FConfigured;
    std::vector<std::pair<std::string, std::string>> FExisting;   // address text, device name
    std::vector<std::pair<std::string, std::string>> FMacNames;   // MacText, name
};
