/*
 * Wraps kv::FallbackPlayer in a small player form with a video area, a position bar in
 * milliseconds, play, pause, stop and full-screen buttons, a volume slider and a status line.
 * SetFileName only records the file and resets the form; btPlayClick opens the file and starts
 * playback. A 250 ms PosTimer polls the player's position, length and state, writes the status
 * text and the bar, and refreshes the buttons when the state changed. trackBarUpdating_ marks bar
 * changes made by the code, so only a user's move seeks. Full screen moves VideoWindow into a
 * frameless top-level window and back.
 */
#include "media/frm_norm_player.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

#include <sys/stat.h>

#include "core/lang.h"
#include "core/settings.h"
#include "platform/date_time.h"

namespace {

constexpr int kPositionTimerMs = 250;

std::string Lower(std::string s)
{
    // The unsigned char cast keeps tolower defined for bytes above 127; the lowering is per byte.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Position and length as the program's long time text.
std::string TimeToStr(int64_t ms)
{
    // Negative values count as 0; milliseconds become a fraction of a day for the date-time
    // formatter, so 90000 ms is 90000 / 86,400,000 of a day and shows as 1 min 30 s in the long
    // time format.
    return kv::FormatDateTime(GFormatSettings.get().LongTimeFormat, double(std::max<int64_t>(ms, 0)) / kv::kMSecsPerDay);
}

bool FileHasBytes(const std::string& path)
{
    struct stat st{};
    // True only for an existing regular file of at least one byte; an empty path returns before
    // stat is called.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Restores the cursor on every way out of the scope, including an early return or an exception.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

TfrmNormPlayer::TfrmNormPlayer(QWidget* parent, kv::Clock* clock, bool suspendedPlayer) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmNormPlayer"));
    BuildComponents();
    // The sinks are made before the player, which takes raw pointers to both; the start volume is
    // the slider's 100, giving 1.0.
    view_ = std::make_unique<kv::PlayerVideoView>(VideoWindow);
    sound_ = std::make_unique<kv::PlayerSound>();
    sound_->SetVolume(SoundLevel->value() / 100.0);
    player_ = std::make_unique<kv::FallbackPlayer>(view_.get(), sound_.get(), clock, suspendedPlayer);
    LocalizeForm(this, "frmNormPlayer");
    UpdateButtons();
    PosTimer->start();
}

TfrmNormPlayer::~TfrmNormPlayer()
{
    // The timer stops first, so no PositionTimer call reaches the player while it is torn down.
    PosTimer->stop();
    player_.reset();   // the thread ends before the view and the sound go
    if (fullScreen_ && VideoWindow) VideoWindow->deleteLater();   // a top-level of its own then
}

void TfrmNormPlayer::BuildComponents()
{
    resize(640, 520);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(2);

    VideoWindow = new QWidget(this);
    VideoWindow->setObjectName(QStringLiteral("VideoWindow"));
    VideoWindow->setMinimumSize(160, 120);
    VideoWindow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    VideoWindow->setFocusPolicy(Qt::StrongFocus);
    VideoWindow->installEventFilter(this);
    layout_->addWidget(VideoWindow, 1);

    TrackBar = new QSlider(Qt::Horizontal, this);
    TrackBar->setObjectName(QStringLiteral("TrackBar"));
    TrackBar->setRange(0, 0);
    TrackBar->setTracking(false);   // a drag seeks once, where it is let go
    layout_->addWidget(TrackBar);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(4, 0, 4, 0);
    auto button = [this, row](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
        return b;
    };
    btPlay = button("btPlay", "Play");
    btPause = button("btPause", "Pause");
    btStop = button("btStop", "Stop");
    btFullScreen = button("btFullScreen", "Full Screen");
    btFullScreen->setCheckable(true);
    row->addStretch(1);
    SoundLevel = new QSlider(Qt::Horizontal, this);
    SoundLevel->setObjectName(QStringLiteral("SoundLevel"));
    SoundLevel->setRange(0, 100);
    SoundLevel->setValue(100);
    SoundLevel->setMaximumWidth(120);
    row->addWidget(SoundLevel);
    layout_->addLayout(row);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    layout_->addWidget(StatusBar);

    PosTimer = new QTimer(this);
    PosTimer->setInterval(kPositionTimerMs);

    connect(btPlay, &QPushButton::clicked, this, [this] { btPlayClick(); });
    connect(btPause, &QPushButton::clicked, this, [this] { btPauseClick(); });
    connect(btStop, &QPushButton::clicked, this, [this] { btStopClick(); });
    // Checked follows the full-screen mode, not the click.
    connect(btFullScreen, &QPushButton::clicked, this, [this] { btFullScreenClick(); });
    connect(SoundLevel, &QSlider::valueChanged, this, [this](int v) { SoundLevelChange(v); });
    // valueChanged also fires for setValue and setRange done by the code; trackBarUpdating_ keeps
    // those from seeking.
    connect(TrackBar, &QSlider::valueChanged, this, [this](int v) {
        if (!trackBarUpdating_) TrackBarMoved(v);
    });
    connect(PosTimer, &QTimer::timeout, this, [this] { PositionTimer(); });
}

void TfrmNormPlayer::SetFileName(const std::string& FileName)
{
    // Names differing only in case count as the same, so "A.AVI" after "a.avi" changes nothing and
    // playback goes on.
    if (Lower(FileName) == Lower(fileName_)) return;
    fileName_ = FileName;
    StopAndClear();
    // A file counts as active only when its name is non-empty; nothing is opened here, and the
    // next Play opens it.
    graphActive_ = !fileName_.empty();
    StatusBar->clearMessage();
    UpdateButtons();
}

void TfrmNormPlayer::UpdateButtons()
{
    using S = kv::FallbackPlayer::State;
    const S state = player_->GetState();
    // Saved so that PositionTimer can notice a state change the player made by itself.
    lastState_ = state;
    const bool active = graphActive_ && !fileName_.empty();
    btFullScreen->setEnabled(active);
    TrackBar->setEnabled(active);
    btPlay->setEnabled(active && state != S::Playing);
    btPause->setEnabled(active && state == S::Playing);
    btStop->setEnabled(active && (state == S::Playing || state == S::Paused));
    btFullScreen->setChecked(fullScreen_);
}

void TfrmNormPlayer::btPlayClick()
{
    WaitCursor wait;
    // Resuming from pause just plays on; every other state closes the file and reopens it from the
    // start.
    if (player_->GetState() != kv::FallbackPlayer::State::Paused) {
        player_->Close();
        view_->Clear();
        // An empty or zero-byte file skips Open entirely, and the "cannot play" text is shown only
        // when Open fails on a file that has bytes.
        if (FileHasBytes(fileName_) && !player_->Open(fileName_))
            StatusBar->showMessage(QString::fromStdString(GetResString("IDS_NORMPLAYER_CANNOTPLAY")));
        trackBarUpdating_ = true;
        // The bar's range is the duration in ms, capped at INT32_MAX because the slider holds an
        // int.
        TrackBar->setRange(0, int(std::min<int64_t>(player_->DurationMs(), INT32_MAX)));
        TrackBar->setValue(0);
        trackBarUpdating_ = false;
    }
    {
        const QSignalBlocker block(SoundLevel);
        // The slider follows the sink's volume, rounded, so 0.5 gives 50; the blocker keeps this
        // set from calling SoundLevelChange.
        SoundLevel->setValue(int(sound_->Volume() * 100.0 + 0.5));
    }
    player_->Play();
    UpdateButtons();
}

void TfrmNormPlayer::btPauseClick()
{
    player_->Pause();
    UpdateButtons();
}

void TfrmNormPlayer::btStopClick()
{
    trackBarUpdating_ = true;
    // The bar returns to 0 without seeking; the player's own Stop resets playback.
    TrackBar->setValue(0);
    trackBarUpdating_ = false;
    player_->Stop();
    UpdateButtons();
}

void TfrmNormPlayer::btFullScreenClick()
{
    if (!fullScreen_) {
        // Entering full screen without a file is refused, and the check the click just set is
        // undone.
        if (!graphActive_) {
            btFullScreen->setChecked(false);
            return;
        }
        fullScreen_ = true;
        // With no parent, VideoWindow leaves layout_ and becomes its own top-level window, so
        // leaving full screen must reinsert it at index 0, above the position bar.
        VideoWindow->setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
        VideoWindow->showFullScreen();
        VideoWindow->activateWindow();
        VideoWindow->setFocus();
    } else {
        fullScreen_ = false;
        VideoWindow->hide();
        VideoWindow->setParent(this, Qt::Widget);
        layout_->insertWidget(0, VideoWindow, 1);
        VideoWindow->show();
    }
    btFullScreen->setChecked(fullScreen_);
}

void TfrmNormPlayer::SoundLevelChange(int position)
{
    // Slider positions 0..100 map linearly onto 0.0..1.0, and out-of-range values are clamped
    // first.
    player_->SetVolume(std::clamp(position, 0, 100) / 100.0);
}

void TfrmNormPlayer::TrackBarMoved(int position)
{
    // Seeks only with a file set and an open player; the bar value is taken as milliseconds.
    if (!graphActive_ || player_->GetState() == kv::FallbackPlayer::State::Closed) return;
    player_->Seek(position);
}

void TfrmNormPlayer::PositionTimer()
{
    using S = kv::FallbackPlayer::State;
    const S state = player_->GetState();
    if (state != S::Closed) {
        const int64_t pos = player_->PositionMs(), total = player_->DurationMs();
        StatusBar->showMessage(QString::fromStdString(
            kv::FormatResString("IDS_VIDEOALLTIME", {TimeToStr(pos), TimeToStr(total)})));
        // While the user holds the slider, the bar is left alone so it does not jump under the
        // mouse.
        if (!TrackBar->isSliderDown()) {
            trackBarUpdating_ = true;
            // The maximum only grows, following a duration that becomes known or longer during
            // playback.
            if (TrackBar->maximum() < total) TrackBar->setMaximum(int(std::min<int64_t>(total, INT32_MAX)));
            TrackBar->setValue(int(std::min<int64_t>(pos, INT32_MAX)));
            trackBarUpdating_ = false;
        }
    }
    if (state != lastState_) UpdateButtons();   // the end of the file stops the player
}

void TfrmNormPlayer::StopAndClear()
{
    try {
        if (player_->GetState() != kv::FallbackPlayer::State::Closed) {
            player_->Stop();
            player_->Close();
        }
        view_->Clear();
        trackBarUpdating_ = true;
        TrackBar->setRange(0, 0);
        trackBarUpdating_ = false;
    } catch (...) {
    }
}

void TfrmNormPlayer::closeEvent(QCloseEvent* e)
{
    // Full screen is left first, so VideoWindow is back inside the form before it closes.
    if (fullScreen_) btFullScreenClick();
    StopAndClear();
    // Nothing is loaded any more: the next SetFileName, even of the same file, loads it again.
    fileName_.clear();
    graphActive_ = false;
    UpdateButtons();
    QWidget::closeEvent(e);
}

bool TfrmNormPlayer::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == VideoWindow) {
        // A double click on the video toggles full screen; Escape only leaves it. Both events are
        // consumed.
        if (e->type() == QEvent::MouseButtonDblClick) {
            btFullScreenClick();
            return true;
        }
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape && fullScreen_) {
            btFullScreenClick();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}
