// The live snapshot tool: one window for the whole program, collecting named pictures from the
// video cells (and the SD-card browser), saved as BMP or JPEG files or printed.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QScrollArea;
class QToolButton;
class QTreeWidget;

class TfrmCamTools_Img2 : public QWidget {
public:
    // A picture of a frame not older than a second; a null picture when the source has none or is gone.
    using TGetPictureEvent = std::function<QImage()>;
    static constexpr int MaxPictures = 200;

    explicit TfrmCamTools_Img2(QWidget* parent = nullptr);
    ~TfrmCamTools_Img2() override;

    // The one instance, made on first use; freed when closed.
    static TfrmCamTools_Img2* Instance(bool Create);

    // Sizes the form to show a picture of W x H whole beside its list; at least 482 wide.
    void SetPictureSize(int W, int H);
    void SetNamePrefix(const std::string& N);
    void SetOnGetPicture(TGetPictureEvent E) { onGetPicture_ = std::move(E); }

    // False when nothing was added (list full, no picture).
    bool spbCaptureBmpClick();
    void spbRemoveClick();
    void spbClearClick();
    bool spbSaveCurClick();
    bool spbSaveAllClick();
    bool mnuPrintClick(bool Ask = true);

    int Count() const;
    std::string PictureName(int Index) const;
    QImage Picture(int Index) const;
    // Capture names carry the wall-clock time; tests fix it.
    void SetTimeText(std::function<std::string()> F) { timeText_ = std::move(F); }

    QTreeWidget* lvFile = nullptr;
    QScrollArea* ScrollBox = nullptr;
    QLabel* Image1 = nullptr;
    QToolButton *spbCaptureBmp = nullptr, *spbRemove = nullptr, *spbSaveCur = nullptr, *spbSaveAll = nullptr,
                *spbClear = nullptr, *spbClose = nullptr;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void UpdateButtons();
    void ShowSelected();
    void Renumber();
    std::string prefix_, lastName_;
    TGetPictureEvent onGetPicture_;
    std::function<std::string()> timeText_;
};
