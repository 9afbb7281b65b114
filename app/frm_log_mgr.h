#pragma once
// The log viewer: the day files of the event log ("log/<device ID>/yyyy-mm-dd.log", the system's
// own events in the system folder) listed per device and period, and the events of the selected
// day. Deleting day files needs the right to manage the log.

#include <string>
#include <vector>

#include <QDialog>

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QStatusBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

class TfrmLogMgr : public QDialog {
    Q_OBJECT
public:
    enum DateMode { LastDay = 0, LastWeek = 1, LastMonth = 2, AllDays = 3, ChosenMonth = 4 };
    // Day names ("yyyy-mm-dd") of one folder's "*.log" files for the period.
    static std::vector<std::string> DayNames(const std::string& Folder, int Mode, const std::string& YearText,
                                             int Month);
    // One line of a day file: exactly time, operator and event separated by tabs, time and event
    // not empty.
    static bool ParseLine(const std::string& Line, std::string& Time, std::string& Operator, std::string& Event);
    // The shown text of a stored event: a stored key in the current language ("IDS_X:name" as the
    // text of IDS_X, ": " and the name); any other event as stored.
    static std::string EventText(const std::string& Event);

    explicit TfrmLogMgr(QWidget* parent = nullptr);
    std::string LogRoot() const;

    void FillDevices();
    void Find(bool FromButton);
    void ShowDay(QTreeWidgetItem* Row);
    void DeleteSelected();
    void SortBy(QTreeWidget* List, int Column);
    void SetAllDevices(int Tag);

    QTreeWidget* ltDev;
    QToolButton* spbSelAll;
    QToolButton* spbUnselAll;
    QComboBox* cmbDate;
    QComboBox* cmbYear;
    QComboBox* cmbMonth;
    QLabel* lblCmbYear;
    QLabel* lblCmbMonth;
    QToolButton* spbFind;
    QToolButton* spbDel;
    QPushButton* btnClose;
    QTreeWidget* ListView1;
    QTreeWidget* ListView2;
    QStatusBar* StatusBar1;
    QLabel* StatusPanels[3];
    QMenu* mnuListView;
    QAction* mnuDel;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateDateControls();
    bool shown_ = false;
    int sortColumn_[2] = {-1, -1};
    bool sortDesc_[2] = {false, false};
};
