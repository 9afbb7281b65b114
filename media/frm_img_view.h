// The picture viewer of the history: one JPEG or BMP file in a scroll box, printed or mailed.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QScrollArea;
class QToolButton;

class TfrmImgView : public QWidget {
public:
    explicit TfrmImgView(QWidget* parent = nullptr);

    // "" shows nothing and answers True; a file that cannot be read: IDS_ERR_OPENFILE, False.
    bool ShowFile(const std::string& FileName);
    const std::string& FileName() const { return fileName_; }
    const QImage& Picture() const { return picture_; }
    // Replaces the built-in full screen on a double click.
    void SetOnFullScreen(std::function<void()> Hook) { onFullScreen_ = std::move(Hook); }

    void tbEmailClick();
    // Ask false prints on the default printer without the dialog (tests).
    bool tbPrintClick(bool Ask = true);
    void ToggleFullScreen();

    QScrollArea* ScrollBox = nullptr;
    QLabel* Image1 = nullptr;
    QToolButton* tbEmail = nullptr;
    QToolButton* tbPrint = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void UpdateControls();
    std::string fileName_;
    QImage picture_;
    std::function<void()> onFullScreen_;
    bool fullScreen_ = false;
};
