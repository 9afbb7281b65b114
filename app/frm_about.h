#pragma once
// The about box (edition title, version, web address, logo) and the tray tip that announces a
// new version at the bottom right of the screen and closes itself after 15 seconds.

#include <string>

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);
    void lblWebSiteClick();

    QLabel* lblTitle;
    QLabel* lblVersion;
    QLabel* lblWebSite;
    QLabel* Image1;
    QPushButton* btnClose;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string site_;
};

class TfrmTrayTip : public QWidget {
    Q_OBJECT
public:
    explicit TfrmTrayTip(QWidget* parent = nullptr);
    void SetTip(const std::string& Text, const std::string& Link);
    void lblTipClick();

signals:
    // A click on a tip with a link, just before the tip closes; its owner opens what it names.
    void linkClicked(const QString& link);

public:
    void TimerTick();
    int Ticks() const { return ticks_; }

    QLabel* lblTip;
    QTimer* Timer1;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string link_;
    int ticks_ = 0;
};
