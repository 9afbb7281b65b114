#pragma once
// The device finder: searches one family chosen by the caller, lists what answers and hands
// the chosen record back to the device dialogs.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/forms/frm_lan_search_base.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TFind_Hisi;

class TfrmFinder_638 : public TfrmLanSearch_Base {
public:
    // Net: where the searches go (the families' own values by default).
    explicit TfrmFinder_638(QWidget* parent = nullptr, TLanSearchNet Net = {});
    ~TfrmFinder_638() override;

    // Before showing: the family (0..10) and its sockets. Answers false when the multicast
    // listener of kind 6 could not be made (the error box has been shown).
    bool SetSearchKind(int Kind);
    void SetExistingAddresses(const std::string& Text) { FExisting = Text; }
    const TDevInfo& SelectedDevice() const { return FSelected; }
    int SearchKind() const { return FKind; }
    // The bound of the maker check of a uiv2 camera (production value for 0).
    static void SetMakerCheckTimeout(int Ms);

    void SendQueries() override;
    // A parsed record: a new row or an update of the row with its MacText. True when a row was added.
    bool AddOrUpdate(const TDevInfo& Info);
    void SortBy(int Column);   // a header click
    // A found kind-4 server, from any thread: a copy reaches the form's thread (dropped when the
    // form is gone or closing).
    void PostFoundDevice(const TDevInfo& Info);
    int RowCount() const;
    const TDevInfo* RowRecord(int Row) const;
    bool RowGrey(int Row) const;

    QTreeWidget* ListView = nullptr;
    QLabel* lblDevNum = nullptr;
    QPushButton* btnFind = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    void btnOKClick();
    void btnFindClick();

protected:
    void showEvent(QShowEvent* e) override;
    void ReadDatagram(const uint8_t* Data, size_t Len, const kv::SockAddr& From) override;
    void OnBinDdns(const uint8_t* Data, size_t Len) override;
    void CloseSockets() override;

private:
    void ShowRow(QTreeWidgetItem* Item, const TDevInfo& Info);
    void Sort();
    void Place(QTreeWidgetItem* Item);   // inserts a row where the current order wants it
    void UpdateCount();
    // The maker check of a uiv2 reply (editions with the filter): off the UI thread, once per MAC.
    void CheckUiv2Maker(const TDevInfo& Info);

    int FKind = 0;
    std::string FExisting;
    int FSortColumn = 2;
    bool FSortAsc = true;
    std::unique_ptr<TFind_Hisi> FFindHisi;
    TDevInfo FSelected;
    std::map<QTreeWidgetItem*, TDevInfo> FRecords;
    std::map<std::string, int> FMakerChecks;   // MacKey -> 0 pending, 1 accepted, 2 refused
};
