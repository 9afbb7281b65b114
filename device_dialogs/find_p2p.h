#pragma once
// The P2P cameras answering the LAN search, for the settings dialog's Find button. A camera that
// is configured already is shown in grey and cannot be chosen.

#include <memory>
#include <set>
#include <string>

#include <QDialog>

#include "devices/discovery/lan_search.h"

class QPushButton;
class QTreeWidget;
struct TDevInfo;

class TfrmFind_P2P : public QDialog {
public:
    // Searches at once.
    // Net: where the search goes (the family's own values by default).
    explicit TfrmFind_P2P(QWidget* parent = nullptr, TLanSearchNet Net = {});
    ~TfrmFind_P2P() override;

    // The configured IDs (";"-separated address keys), compared without "-" and letter case.
    void SetExistingIDs(const std::string& Text);
    // Adds a row for a found camera unless its ID is empty or listed already; always true (go on).
    bool AddFoundDevice(const TDevInfo& Info);
    bool Searching() const { return FSearching; }
    // The chosen camera's ID (the selected row's caption).
    std::string Selected() const;

    QTreeWidget* lvDevice = nullptr;
    QPushButton* btnFind = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    void btnFindClick();
    void btnOKClick();

private:
    bool Configured(const std::string& ID) const;
    void Recolour();

    std::set<std::string> FExisting;
    const TLanSearchNet FNet;
    bool FSearching = false;
};
