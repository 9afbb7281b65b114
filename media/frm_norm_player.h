// The fallback player: plays the files the own reader cannot (".avz", ".wmv", recordings of
// other codecs) through FFmpeg, with play, pause, stop, full screen, volume and a position bar.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "media/player/fallback_player.h"
#include "media/player_video_view.h"

class QPushButton;
class QSlider;
class QStatusBar;
class QTimer;
class QVBoxLayout;

class TfrmNormPlayer : public QWidget {
public:
    // A suspended player is driven by Player().Pump() (tests); clock nullptr is the system clock.
    explicit TfrmNormPlayer(QWidget* parent = nullptr, kv::Clock* clock = nullptr, bool suspendedPlayer = false);
    ~TfrmNormPlayer() override;

    // A name that differs (without case) from the current one: stop, take it, update the buttons.
    void SetFileName(const std::string& FileName);
    const std::string& FileName() const { return fileName_; }
    void UpdateButtons();

    void btPlayClick();
    void btPauseClick();
    void btStopClick();
    void btFullScreenClick();
    void SoundLevelChange(int position);
    void TrackBarMoved(int position);          // the user moved the position bar: seek
    void PositionTimer();                      // status text, position bar, buttons after the end

    kv::FallbackPlayer& Player() { return *player_; }
    kv::PlayerVideoView& View() { return *view_; }
    kv::PlayerSound& Sound() { return *sound_; }
    bool IsVideoFullScreen() const { return fullScreen_; }

    QPushButton* btPlay = nullptr;
    QPushButton* btPause = nullptr;
    QPushButton* btStop = nullptr;
    QPushButton* btFullScreen = nullptr;
    QSlider* SoundLevel = nullptr;             // 0..100, linear volume
    QSlider* TrackBar = nullptr;               // position in ms
    QStatusBar* StatusBar = nullptr;
    QWidget* VideoWindow = nullptr;            // letter-boxed picture
    QTimer* PosTimer = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildComponents();
    void StopAndClear();                       // errors swallowed

    std::unique_ptr<kv::PlayerVideoView> view_;
    std::unique_ptr<kv::PlayerSound> sound_;
    std::unique_ptr<kv::FallbackPlayer> player_;   // after the sinks: ends first
    QVBoxLayout* layout_ = nullptr;
    std::string fileName_;
    bool graphActive_ = false;
    bool fullScreen_ = false;
    bool trackBarUpdating_ = false;
    kv::FallbackPlayer::State lastState_ = kv::FallbackPlayer::State::Closed;
};
