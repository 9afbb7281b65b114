// The playback snapshot tool: pictures taken from a recording being played, browsed one at a time,
// the window sized to the shown picture, and saved as BMP or JPEG files.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QToolButton;

class TfrmCamTools_Img : public QWidget {
public:
    using TGetPictureEvent = std::function<QImage()>;
    static constexpr int MaxPictures = 200;

    explicit TfrmCamTools_Img(QWidget* parent = nullptr);
    void SetOnGetPicture(TGetPictureEvent E) { onGetPicture_ = std::move(E); }

    void spbCaptureBmpClick();
    // False when more than MaxPictures are held already (IDS_MAX_IMGREC).
    bool AddPicture(const QImage& Picture);
    void spbPreClick();
    void spbNextClick();
    void spbRemoveClick();
    void spbClearClick();
    bool spbSaveCurClick();
    bool spbSaveAllClick();

    int Count() const { return static_cast<int>(pictures_.size()); }
    int CurIndex() const { return index_; }
    const QImage* Current() const { return index_ >= 0 ? &pictures_[static_cast<size_t>(index_)] : nullptr; }

    QLabel* Image1 = nullptr;
    QLabel* lblCurIndex = nullptr;
    QToolButton *spbCaptureBmp = nullptr, *spbPre = nullptr, *spbNext = nullptr, *spbRemove = nullptr,
                *spbClear = nullptr, *spbSaveCur = nullptr, *spbSaveAll = nullptr, *spbHelp = nullptr,
                *spbClose = nullptr;

    QWidget* plTool = nullptr;   // the buttons, below the picture
    int ToolPanelHeight() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void ShowCurrent();
    void PlaceControls();
    std::vector<QImage> pictures_;
    int index_ = -1;
    TGetPictureEvent onGetPicture_;
};
