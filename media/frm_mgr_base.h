// What the recording history and the alarm history share: the device filter, the date search in
// "alarm.db", the result list, deleting with the operator's right, and the embedded viewer.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QDateEdit;
class QLabel;
class QLineEdit;
class QRadioButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;
class TfrmMgr_Item;

class TfrmMgr_Base : public QWidget {
public:
    using TGetDevNameEvent = std::function<bool(const std::string& ID, std::string& Name)>;
    // Texts of the alarm columns (the alarm manager's); without them the numbers are shown.
    struct TAlarmTexts {
        std::function<std::string(int Trigger)> Trigger;
        std::function<std::string(const std::string& Actions)> Actions;
    };
    static void SetAlarmTexts(TAlarmTexts T);

    ~TfrmMgr_Base() override;

    void SetOnGetDevName(TGetDevNameEvent E) { onGetDevName_ = std::move(E); }
    // The storage folders (data folders); deletes never leave their "alarm/", "jishu/" and
    // recording trees. Default: the storage manager's folders.
    void SetStorageFolders(std::vector<std::string> Folders) { folders_ = std::move(Folders); }
    // True when a path lies strictly inside one of the storage folders (for alarms: in its
    // "alarm/" or "jishu/" tree).
    bool IsInStorage(const std::string& Path, bool AlarmTree) const;

    void LoadDevices();
    void btnFindClick();
    void spbDelClick();
    void SetSelAll(bool Checked);
    void InvertSel();
    void SortByColumn(int Column);

    bool IsAlarm() const { return alarm_; }
    TfrmMgr_Item* Item() const { return item_; }
    // The key ("ID" or "autoid") of a result row.
    static int64_t RowKey(QTreeWidgetItem* Row);

    QTreeWidget* ltDev = nullptr;
    QRadioButton *rbShowAll = nullptr, *rbShowDate = nullptr, *rbShowUnreaded = nullptr;
    QDateEdit *TeDateTimePicker1 = nullptr, *TeDateTimePicker2 = nullptr;
    QLabel *lblStartDate = nullptr, *lblEndDate = nullptr;
    QPushButton *btnFind = nullptr, *btnClose = nullptr, *btnSelAll = nullptr;
    QTreeWidget* lvFile = nullptr;
    QLineEdit* edPath = nullptr;
    QToolButton *spbDel = nullptr, *spbSelAll = nullptr, *spbUnselAll = nullptr, *spbUnSel = nullptr;
    QAction *mnuDel = nullptr, *mulSelAll = nullptr, *mnuSetAllReaded = nullptr;
    QWidget* plItem = nullptr;

protected:
    TfrmMgr_Base(QWidget* parent, bool Alarm);
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    std::string DevName(const std::string& ID, const std::string& Stored = std::string());
    std::string DbPath() const;
    void SelectionChanged();
    void SelectAllRows();   // without the row handler
    void SetStatus(const std::string& Text, bool Red);
    void Renumber();
    void MarkSelectedRead();
    void SetRowRead(QTreeWidgetItem* Row);
    std::vector<std::string> StorageFolders() const;
    void FitTimeColumn();
    static constexpr int kTimeColumn = 2;

    bool alarm_;
    TfrmMgr_Item* item_ = nullptr;
    TGetDevNameEvent onGetDevName_;
    std::vector<std::string> folders_;
    std::vector<std::string> permitted_;   // IDs of the filter list
    int sortColumn_ = -1;
    bool sortDesc_ = false;
    bool loaded_ = false;
    bool timeFitted_ = false;
};
