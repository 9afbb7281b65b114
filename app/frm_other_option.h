#pragma once
// The general options: storage folders and retention, recording file length, error alarm time
// and sound, proxy address, hot key, the name and time-stamp overlay with its font, the video
// cells' bars and aspect ratio, the monitor, starting with the session, the tray, connecting all
// devices at start, the update check and the automatic cloud sign-in. OK updates the globals and
// "Option.ini"; the main window then has every video cell re-read them.

#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>

#include "core/settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;
class QTreeWidget;

class TfrmOtherOption : public QDialog {
    Q_OBJECT
public:
    // Free bytes of a folder's file system (-1 unknown) and whether it lies on a network share.
    struct DiskProbe {
        std::function<int64_t(const std::string&)> freeSpace;
        std::function<bool(const std::string&)> isNetwork;
    };
    // The command of the autostart entry: the program file quoted as the desktop entry rules want,
    // then "AutoRun".
    static std::string AutorunCommand(const std::string& programPath);

    // probe: how folders are judged before they are added; empty members: the real file system.
    explicit TfrmOtherOption(QWidget* parent = nullptr, DiskProbe probe = {});

    void btnAddDirClick();
    void btnDelDirClick();
    void tbFontClick();
    void chkAutoRunClick();
    void btnOkClick();
    void ShowPage(int index);
    TOverlayFont PreviewFont() const { return font_; }
    void SetPreviewFont(const TOverlayFont& font);

    QTreeWidget* TreeView1;
    QStackedWidget* TePageControl1;
    QWidget* tabStorage;
    QWidget* tabVideoOverlay;
    QWidget* tabAutorun;
    QWidget* tabGeneral;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    // General
    QComboBox* cmbHotKey;
    QLabel* lblPreHotKey;
    QLabel* Label9;
    QLineEdit* edProxyIP;
    QLabel* lblPreAppServer;
    QSpinBox* edErrAlarmTime;
    QCheckBox* chkErrorAudioAlarm;
    QCheckBox* chkCheckUpdate;
    // Storage
    QListWidget* ltDir;
    QToolButton* btnAddDir;
    QToolButton* btnDelDir;
    QSpinBox* edSaveRecDay;
    QSpinBox* edSaveAlarmDay;
    QSpinBox* edSaveRecLen;
    // Video overlay
    QCheckBox* chkDispSourceName;
    QCheckBox* chkDispStamp;
    QLabel* plFontPreview;
    QToolButton* tbFont;
    QCheckBox* chkShowTitle;
    QCheckBox* chkShowStatus;
    QCheckBox* chkVideoFixRatio;
    QComboBox* cmbScrs;
    QLabel* lblPreScreen;
    // Autorun
    QCheckBox* chkAutoRun;
    QCheckBox* chkTray;
    QCheckBox* chkAutoStartDev;
    QLabel* lblPreAutoLogin;
    QLabel* lblPreAutologinID;
    QLabel* lblPreAutoLoginPwd;
    QLineEdit* edAutoLoginID;
    QLineEdit* edAutoLoginPwd;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LoadControls();
    TOverlayFont font_;
    const DiskProbe probe_;
};
