#pragma once
// Every configured device in one sortable table; a double click opens the device's settings.
// The caller keeps its device list locked while the form is shown.

#include <functional>
#include <memory>
#include <vector>

#include <QDialog>

class QTreeWidget;
class QTreeWidgetItem;
class TRemote_Dev_Base;

class TFrmDevListInfo : public QDialog {
public:
    explicit TFrmDevListInfo(QWidget* parent = nullptr);
    void SetDevices(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices);
    // Stops and starts a device again (the main window's own steps, with their logs and talk-back).
    void SetOnRestart(std::function<void(const std::shared_ptr<TRemote_Dev_Base>&)> E) { FOnRestart = std::move(E); }
    void reject() override { done(2); }

    void SortBy(int Column);          // a header click
    void OpenRow(QTreeWidgetItem* Row);   // a double click

    QTreeWidget* ListView1 = nullptr;

private:
    void ShowRow(QTreeWidgetItem* Row, TRemote_Dev_Base& Device);
    void FitColumns();

    std::vector<std::shared_ptr<TRemote_Dev_Base>> FDevices;   // row i shows FDevices[data]
    bool FDescending = false;
    std::function<void(const std::shared_ptr<TRemote_Dev_Base>&)> FOnRestart;
};
