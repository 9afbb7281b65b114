// The question at a motion event during playback: add it to the list, ignore it, pause or stop.
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

class TfrmAviDetectConfirm : public QDialog {
public:
    enum { Ignore = 0, Add = 1, Pause = 2, Stop = 3 };
    explicit TfrmAviDetectConfirm(QWidget* parent = nullptr);
    // Modal; Add also when the window is closed otherwise. NotShow: "do not ask again".
    int Ask(bool& NotShow);
    QCheckBox* chkNotShow = nullptr;
    QPushButton *btnAdd = nullptr, *btnIgnore = nullptr, *btnPause = nullptr, *btnStop = nullptr;

private:
    int answer_ = Add;
};
