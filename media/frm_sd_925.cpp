/*
 * A window that lists the recordings on a device's memory card, plays a chosen one with picture
 * and sound, and hands the current picture to the snapshot tool. Get list binds a plug-in instance
 * to the chosen device and connects, then waitTimer_ polls until the session is up or waitMs_ runs
 * out, and pages of 128 names are requested. ListProc and PacketProc run on the plug-in's threads:
 * names go into queue_ under queueLock_, and packets are decoded and shown under lock_. Timer1
 * moves queued names into the list on the UI thread and advances the slider. Shutdown sets
 * closing_ under lock_ so that late callbacks return at once, then stops the plug-in.
 */
#include "frm_sd_925.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

#include "codec/jpeg.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/dev_dll.h"
#include "media/click_slider.h"
#include "media/date_time_column.h"
#include "media/frm_cam_tools_img2.h"
#include "media/image_make.h"
#include "media/player_video_view.h"

namespace {

// The decoders write pictures up to 1984 x 1088; the buffer holds that whatever a packet claims.
constexpr size_t kMaxRgb = std::max<size_t>(1984u * 1088u * 3u, DEV_MAX_RGB_BYTES) + 4096;

// Reads n decimal digits starting at from into v and answers false at the first non-digit. The
// caller must keep from + n within s; ParseFileName does this by checking the length first.
bool Digits(const std::string& s, size_t from, size_t n, int& v) {
    v = 0;
    for (size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// Accepts only names of 23, 24, 27 or 28 characters whose first 14 characters are digits forming a
// valid calendar date and a time as year(4) month day hour minute second.
bool TfrmSD_925::ParseFileName(const std::string& Name, TFileInfo& Info) {
    const size_t n = Name.size();
    if (n != 23 && n != 24 && n != 27 && n != 28) return false;
    int y, mo, d, h, mi, s;
    if (!Digits(Name, 0, 4, y) || !Digits(Name, 4, 2, mo) || !Digits(Name, 6, 2, d) || !Digits(Name, 8, 2, h) ||
        !Digits(Name, 10, 2, mi) || !Digits(Name, 12, 2, s))
        return false;
    if (!QDate::isValid(y, mo, d) || h > 23 || mi > 59 || s > 59) return false;
    // 24- and 28-character names carry a four-character group at offset 15, the others a
    // three-character one. AlarmKind is 1 when the group's second character is '1', otherwise 2
    // when its last character is '1', otherwise 0. The first test wins when both are set.
    const bool four = n == 24 || n == 28;
    const std::string group = Name.substr(15, four ? 4 : 3);
    Info.AlarmKind = group[1] == '1' ? 1 : (group[four ? 3 : 2] == '1' ? 2 : 0);
    char buf[32];
    // The fixed-width, zero-padded form makes a plain text compare order times, which the sort in
    // Timer1Timer relies on.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    Info.DateTime = buf;
    Info.Name = Name;
    return true;
}

TfrmSD_925::TfrmSD_925(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("frmSD_925");
    resize(960, 600);
    auto* root = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    root->addLayout(left);
    cmbDev = new QComboBox(this);
    cmbDev->setObjectName("cmbDev");
    left->addWidget(cmbDev);
    auto* bar = new QHBoxLayout();
    spbGetList = kv::AddToolButton(this, bar, "spbGetList", "Get list");
    spbGetNext = kv::AddToolButton(this, bar, "spbGetNext", "Get more files");
    spbSelAll = kv::AddToolButton(this, bar, "spbSelAll", "All");
    spbSelAll->setCheckable(true);
    spbUnSel = kv::AddToolButton(this, bar, "spbUnSel", "Invert");
    left->addLayout(bar);
    lvFiles = new QTreeWidget(this);
    lvFiles->setObjectName("lvFiles");
    lvFiles->setHeaderLabels({"Time", "Time", "Name", "Folder"});
    // The caption column shows the time beside the check box and the alarm mark; the first
    // sub-item holds the same time and stays out of sight.
    lvFiles->setColumnHidden(1, true);
    lvFiles->setRootIsDecorated(false);
    lvFiles->setMinimumWidth(340);
    left->addWidget(lvFiles, 1);
    lblNum = new QLabel(this);
    lblNum->setObjectName("lblNum");
    left->addWidget(lblNum);
    auto* right = new QVBoxLayout();
    root->addLayout(right, 1);
    plShow = new QWidget(this);
    plShow->setObjectName("plShow");
    auto* sl = new QVBoxLayout(plShow);
    sl->setContentsMargins(0, 0, 0, 0);
    PaintBox1 = new QWidget(plShow);
    PaintBox1->setObjectName("PaintBox1");
    PaintBox1->setMinimumSize(320, 240);
    // Qt does not clear the box before each paint; the view draws the whole area.
    PaintBox1->setAttribute(Qt::WA_OpaquePaintEvent);
    // Double clicks on the picture toggle the maximized state in eventFilter.
    PaintBox1->installEventFilter(this);
    sl->addWidget(PaintBox1);
    right->addWidget(plShow, 1);
    TrackBar1 = new QSlider(Qt::Horizontal, this);
    TrackBar1->setObjectName("TrackBar1");
    kv::JumpToClick(TrackBar1);
    right->addWidget(TrackBar1);
    auto* bottom = new QHBoxLayout();
    btnSnapshot = new QPushButton("Snapshot", this);
    btnSnapshot->setObjectName("btnSnapshot");
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    bottom->addStretch(1);
    bottom->addWidget(btnSnapshot);
    bottom->addWidget(btnClose);
    right->addLayout(bottom);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // The 500 ms timer drains the list queue and moves the slider. The 100 ms wait timer's
    // interval is also the step added to waited_ in WaitStep.
    Timer1->setInterval(500);
    waitTimer_ = new QTimer(this);
    waitTimer_->setInterval(100);

    view_ = std::make_unique<kv::PlayerVideoView>(PaintBox1);
    view_->SetOSDCount(2);
    view_->SetOSDPos(0, 4, 4, 4);
    view_->SetOSDPos(1, 8, 4, 4);
    view_->SetOSDVisible(0, false);
    view_->SetOSDVisible(1, false);
    {
        // Both lines red in the overlay font, the status line (0) in heavy type.
        std::lock_guard<std::mutex> g(view_->DrawLock());
        QFont font = OverlayQFont(GOverlay.get().Font);
        for (int i = 0; i < 2; ++i) {
            view_->Renderer().SetOSDColor(i, 255);
            font.setWeight(i == 0 ? QFont::ExtraBold : QFont::Normal);
            view_->Renderer().SetOSDFont(i, font);
        }
    }
    sound_ = std::make_unique<kv::PlayerSound>();
    // The buffer is sized once, so DecodeOneFrame2 on the plug-in's thread never needs it to grow.
    rgb_.assign(kMaxRgb, 0);

    connect(spbGetList, &QToolButton::clicked, this, [this] { spbGetListClick(); });
    connect(spbGetNext, &QToolButton::clicked, this, [this] { spbGetNextClick(); });
    connect(spbSelAll, &QToolButton::clicked, this, [this] { spbSelAllClick(); });
    connect(spbUnSel, &QToolButton::clicked, this, [this] { spbUnSelClick(); });
    connect(btnSnapshot, &QPushButton::clicked, this, [this] { btnSnapshotClick(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { close(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    connect(waitTimer_, &QTimer::timeout, this, [this] { WaitStep(); });
    // Choosing a file plays it.
    connect(lvFiles, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* it) {
        // PlayFile ignores the file that already plays, so re-selecting the same row restarts
        // nothing.
        if (it) PlayFile(it->text(2).toStdString());
    });
    // While the thumb is held, Timer1Timer leaves the slider alone, and the seek happens once, on
    // release.
    connect(TrackBar1, &QSlider::sliderPressed, this, [this] { dragging_ = true; });
    connect(TrackBar1, &QSlider::sliderReleased, this, [this] {
        dragging_ = false;
        SeekTo(TrackBar1->value());
    });
    LocalizeForm(this);
    // Get more stays off until a list reports more files than there are rows.
    spbGetNext->setEnabled(false);
    if (GVerType.load() == 4105) TrackBar1->setEnabled(false);
    Timer1->start();
}

TfrmSD_925::~TfrmSD_925() { Shutdown(); }

// Selects the entry whose ID equals SelectedID, or the first entry when none does. An entry with
// an empty name shows its ID.
void TfrmSD_925::SetDevices(const std::vector<TSDDevice>& Devices, const std::string& SelectedID) {
    devices_ = Devices;
    cmbDev->clear();
    int sel = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        cmbDev->addItem(QString::fromStdString(devices_[i].Name.empty() ? devices_[i].ID : devices_[i].Name));
        if (devices_[i].ID == SelectedID) sel = static_cast<int>(i);
    }
    if (!devices_.empty()) cmbDev->setCurrentIndex(sel);
}

void TfrmSD_925::ShowError(const std::string& Key) {
    LangMessageBox(Key, "IDS_ERROR", kv::MB_ICONERROR);
}

bool TfrmSD_925::Bind(const TSDDevice& Dev) {
    // The same device ID keeps the existing session. Any other ID stops, disconnects and unloads
    // the old instance before a new one is loaded. On a load or init failure dll_ stays empty.
    if (dll_ && boundID_ == Dev.ID) return true;
    if (dll_) {
        dll_->SDFileStop();
        dll_->DisConnect();
        dll_->Unit();
        dll_.reset();
    }
    auto dll = std::make_unique<TDevDll>(925);
    if (!dll->Loaded() || !dll->Init(GP2PServer.get())) return false;
    dll->PutAuth(Dev.User, Dev.Password);
    dll->PutIP(Dev.Address, "", 80, 80, 80, 80);
    dll_ = std::move(dll);
    boundID_ = Dev.ID;
    return true;
}

void TfrmSD_925::SetBusy(bool Busy) {
    spbGetList->setEnabled(!Busy);
    // Get more is enabled only when the form is idle and fewer rows are shown than the device's
    // reported total.
    spbGetNext->setEnabled(!Busy && lvFiles->topLevelItemCount() < total_.load());
    cmbDev->setEnabled(!Busy);
}

void TfrmSD_925::spbGetListClick() {
    const int idx = cmbDev->currentIndex();
    // Ignored when no device is chosen or while a connection wait is running.
    if (idx < 0 || idx >= static_cast<int>(devices_.size()) || waiting_) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    StopPlay();
    const bool bound = Bind(devices_[static_cast<size_t>(idx)]);
    int rc = -1;
    if (bound) {
        // Disconnecting first makes every Get list open a fresh session.
        dll_->DisConnect();
        rc = dll_->Connect(0);
    }
    // The cursor is restored before any message box appears. A return code of -10 selects the
    // authentication message; any other failure selects the connect message.
    QApplication::restoreOverrideCursor();
    if (!bound || rc < 0) {
        ShowError(rc == -10 ? "IDS_ERR_ACCESSAUTH" : "IDS_ERR_CONNECT_DEV");
        return;
    }
    // Waits for the session without a nested event loop; the controls stay off meanwhile.
    waiting_ = true;
    waited_ = 0;
    SetBusy(true);
    waitTimer_->start();
    // The first step runs at once, so a session that is already up needs no tick.
    WaitStep();
}

void TfrmSD_925::WaitStep() {
    if (!waiting_) return;
    if (dll_ && dll_->IsNetConnected()) {
        EndWait(true);
        return;
    }
    // Each tick adds one interval. If waitMs_ were 3000, the wait would give up after 30 ticks of
    // 100 ms.
    waited_ += waitTimer_->interval();
    if (waited_ >= waitMs_) EndWait(false);
}

void TfrmSD_925::EndWait(bool Connected) {
    waitTimer_->stop();
    waiting_ = false;
    SetBusy(false);
    if (!Connected) {
        ShowError("IDS_ERR_CONNECT_DEV");
        return;
    }
    view_->SetOSDText(0, GetResString("IDS_STARTGETSDFILE"));
    view_->SetOSDVisible(0, true);
    // A new list starts empty. Clearing the queue under its lock drops entries that are still
    // pending from an earlier list.
    lvFiles->clear();
    names_.clear();
    {
        std::lock_guard<std::mutex> g(queueLock_);
        queue_.clear();
    }
    total_ = 0;
    lblNum->setText(QString::fromStdString(GetResString("IDS_NUM") + "0/0"));
    page_ = 0;
    Query();
}

// Requests one page of up to 128 names over a date range wide enough to cover any card date. The
// answers arrive through ListProc.
void TfrmSD_925::Query() {
    TSDFileQuery q{};
    q.PageIndex = page_;
    q.PerPage = 128;
    q.StartYear = 2000;
    q.StartMonth = 1;
    q.StartDay = 1;
    q.EndYear = 3000;
    q.EndMonth = 1;
    q.EndDay = 1;
    if (dll_) dll_->SDFileSearchList(q, &TfrmSD_925::ListProc, this);
}

void TfrmSD_925::spbGetNextClick() {
    if (!dll_ || !dll_->IsNetConnected()) {
        ShowError("IDS_ERR_CONNECT_DEV");
        return;
    }
    // The next page's names that are already shown are skipped by names_ in Timer1Timer.
    ++page_;
    Query();
}

void TfrmSD_925::ListProc(const char* Name, const char* DateFolder, int32_t FileSize, int32_t TotalCount, int32_t,
                          int32_t, void* User) {
    // Runs on the plug-in's thread. A rejected name still updates total_, so the count stays
    // current.
    auto* self = static_cast<TfrmSD_925*>(User);
    if (!self || !Name) return;
    TFileInfo info;
    // Names of other lengths or with bad dates are no recordings of the card.
    if (!ParseFileName(std::string(Name, strnlen(Name, 128)), info)) {
        self->total_ = std::max(0, static_cast<int>(TotalCount));
        return;
    }
    info.DateFolder = DateFolder ? std::string(DateFolder, strnlen(DateFolder, 128)) : std::string();
    info.Size = FileSize < 0 ? 0 : FileSize;
    // The lock order is queueLock_ then lock_. Checking closing_ under lock_ means that after
    // Shutdown has set it, no more names are queued.
    std::lock_guard<std::mutex> g(self->queueLock_);
    {
        std::lock_guard<std::mutex> c(self->lock_);
        if (self->closing_) return;
    }
    self->total_ = std::max(0, static_cast<int>(TotalCount));
    // At most MaxQueuedRecords entries wait between timer ticks; any further ones are dropped.
    if (self->queue_.size() < MaxQueuedRecords) self->queue_.push_back(std::move(info));
}

void TfrmSD_925::Timer1Timer() {
    if (!dragging_ && !curFile_.empty()) {
        QSignalBlocker b(TrackBar1);
        // The slider counts units of 100 bytes received. For a 1,000,000-byte file the range is 0
        // to 10000, and after 250,000 bytes the thumb sits at 2500. The blocker keeps setValue
        // from emitting change signals.
        TrackBar1->setValue(static_cast<int>(std::min<int64_t>(position_.load() / 100, INT32_MAX)));
    }
    std::deque<TFileInfo> q;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        // Swapping takes the whole queue at once and keeps the lock short.
        q.swap(queue_);
    }
    if (q.empty()) return;
    for (auto& f : q) {
        // One row per file name (two files of one second are both kept).
        if (std::find(names_.begin(), names_.end(), f.Name) != names_.end()) continue;
        names_.push_back(f.Name);
        auto* it = new QTreeWidgetItem(lvFiles);
        it->setText(0, QString::fromStdString(f.DateTime));
        it->setText(1, QString::fromStdString(f.DateTime));
        it->setText(2, QString::fromStdString(f.Name));
        it->setText(3, QString::fromStdString(f.DateFolder));
        it->setCheckState(0, Qt::Unchecked);
        it->setIcon(0, style()->standardIcon(f.AlarmKind == 0 ? QStyle::SP_MediaPlay
                                                              : (f.AlarmKind == 1 ? QStyle::SP_MessageBoxWarning
                                                                                  : QStyle::SP_MessageBoxInformation)));
        it->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(f.Size));
    }
    // Newest first, then by name. Re-sorting is no choice of the user: the chosen row stays chosen
    // and nothing starts playing.
    {
        QSignalBlocker block(lvFiles);
        QTreeWidgetItem* cur = lvFiles->currentItem();
        std::vector<QTreeWidgetItem*> items;
        while (lvFiles->topLevelItemCount() > 0) items.push_back(lvFiles->takeTopLevelItem(0));
        std::stable_sort(items.begin(), items.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
            if (a->text(0) != b->text(0)) return a->text(0) > b->text(0);
            return a->text(2) < b->text(2);
        });
        for (auto* it : items) lvFiles->addTopLevelItem(it);
        // The current row is restored while signals are blocked, so PlayFile is not called.
        if (cur) lvFiles->setCurrentItem(cur);
    }
    // The first rows decide once; a width the user gives the column afterwards stays his.
    if (!timeFitted_ && lvFiles->topLevelItemCount() > 0) {
        timeFitted_ = true;
        kv::FitDateTimeColumn(lvFiles, 0);
    }
    const int n = lvFiles->topLevelItemCount();
    // The label shows rows shown against the device's total, such as 37/120.
    lblNum->setText(QString::fromStdString(GetResString("IDS_NUM") + std::to_string(n) + "/" + std::to_string(total_.load())));
    spbGetNext->setEnabled(!waiting_ && n < total_.load());
    view_->SetOSDText(0, GetResString("IDS_ENDGETSDFILE"));
}

void TfrmSD_925::PlayFile(const std::string& Name) {
    // Ignored without a plug-in, for an empty name, or for the file that is already playing.
    if (!dll_ || Name.empty() || Name == curFile_) return;
    StopPlay();
    view_->SetOSDVisible(1, false);
    view_->SetOSDText(0, GetResString("IDS_GETREC"));
    view_->SetOSDVisible(0, true);
    {
        std::lock_guard<std::mutex> g(lock_);
        // The header has no size yet, so the first decoded picture's size differs and calls
        // SetPictureFormat.
        header_ = kv::BitmapInfoHeader{};
        header_.biSize = 40;
        header_.biPlanes = 1;
        header_.biBitCount = 24;
        // The decoders are created once per plug-in session and destroyed in Shutdown.
        if (!decoders_) {
            dll_->CreateVDecoder();
            dll_->CreateADecoder();
            decoders_ = true;
        }
    }
    kv::WaveFormatEx wf{};
    // The sound is opened as mono 16-bit PCM at 8000 samples per second: 8000 × 2 bytes gives the
    // 16000 bytes per second, and a block is 2 bytes.
    wf.wFormatTag = 1;
    wf.nChannels = 1;
    wf.nSamplesPerSec = 8000;
    wf.nAvgBytesPerSec = 16000;
    wf.nBlockAlign = 2;
    wf.wBitsPerSample = 16;
    sound_->Open(wf);
    int64_t size = 0;
    // The size comes from the row's stored file size. A name with no row leaves size 0 and a
    // slider range of 0.
    for (int i = 0; i < lvFiles->topLevelItemCount(); ++i)
        if (lvFiles->topLevelItem(i)->text(2).toStdString() == Name)
            size = lvFiles->topLevelItem(i)->data(0, Qt::UserRole).toLongLong();
    TrackBar1->setRange(0, static_cast<int>(std::min<int64_t>(size / 100, INT32_MAX)));
    curFile_ = Name;
    // From here on packets arrive on the plug-in's thread through PacketProc.
    dll_->SDFileStart(Name, &TfrmSD_925::PacketProc, this);
}

void TfrmSD_925::StopPlay() {
    // No form lock here: the plug-in may be inside the packet handler, which takes it.
    if (dll_ && !curFile_.empty()) dll_->SDFileStop();
    curFile_.clear();
    // A packet still being delivered finishes before the sound and the picture are let go.
    std::lock_guard<std::mutex> g(lock_);
    sound_->Close();
    view_->Clear();
    // Set under lock_, so no packet still being handled adds to the old file's count.
    position_ = 0;
}

void TfrmSD_925::SeekTo(int SliderValue) {
    if (!dll_ || curFile_.empty()) return;
    // position_ is set to the target at once, so the next Timer1Timer tick shows the new place
    // before any packets arrive.
    position_ = static_cast<int64_t>(SliderValue) * 100;
    dll_->SDFileSetPos(SliderValue * 100);
}

void TfrmSD_925::PacketProc(const uint8_t* Data, int32_t Len, void* User) {
    auto* self = static_cast<TfrmSD_925*>(User);
    if (self) self->OnPacket(Data, Len);
}

void TfrmSD_925::SetPictureFormat(int W, int H) {
    // biSizeImage uses rows padded to 4 bytes. At width 641 a row of 1923 bytes becomes 1924, and
    // the size is 1924 × H.
    header_.biSize = 40;
    header_.biWidth = W;
    header_.biHeight = H;
    header_.biPlanes = 1;
    header_.biBitCount = 24;
    header_.biCompression = 0;
    header_.biSizeImage = static_cast<uint32_t>(((W * 3 + 3) & ~3) * H);
    view_->SetFormat(header_);
    // The status line gives way to the frame-time line once pictures come.
    view_->SetOSDVisible(0, false);
    view_->SetOSDVisible(1, true);
}

// Answers 0 for a short, overlong or empty packet, 1 for a picture and 2 for sound. Head and Body
// are set only once the size checks pass.
int TfrmSD_925::ParsePacket(const uint8_t* Data, int32_t Len, TDevFrameHead& Head, const uint8_t*& Body) {
    if (!Data || Len < static_cast<int32_t>(sizeof(TDevFrameHead))) return 0;
    std::memcpy(&Head, Data, sizeof Head);
    // Camera input: the payload must lie inside what arrived.
    if (Head.payloadLen > static_cast<uint32_t>(Len) - sizeof Head) return 0;
    Body = Data + sizeof Head;
    const uint8_t type = Head.frameType;
    if (Head.payloadLen == 0) return 0;
    // Pictures are 0, 1 and 3; every other type is sound.
    return type == 0 || type == 1 || type == 3 ? 1 : 2;
}

void TfrmSD_925::OnPacket(const uint8_t* Data, int32_t Len) {
    // lock_ is held for the whole packet. StopPlay, CurrentPicture and Shutdown take it too, so
    // none of them sees a half-written picture.
    std::lock_guard<std::mutex> g(lock_);
    if (closing_ || !dll_) return;
    TDevFrameHead head;
    const uint8_t* body = nullptr;
    const int kind = ParsePacket(Data, Len, head, body);
    if (kind == 0) return;
    // Whole packet lengths, head included, are counted, matching the byte-based slider.
    position_ += Len;
    const uint32_t payload = head.payloadLen;
    const uint8_t type = head.frameType;
    if (kind == 2) {
        pcm_.resize(static_cast<size_t>(payload) * 2);
        // out enters as the room allowed for decoded bytes, four per payload byte. A decode is
        // played only when its reported length fits that room.
        int out = static_cast<int>(payload) * 4;
        if (dll_->DecodeAudio(body, static_cast<int>(payload), pcm_.data(), out) == 0 && out > 0 &&
            out <= static_cast<int>(payload) * 4) {
            sound_->Play(reinterpret_cast<const uint8_t*>(pcm_.data()), out);
            audioBytes_ += out;
        }
        return;
    }
    int w = 0, h = 0;
    bool ok = false;
    bool planes = false;
    if (type == 3) {
        // The picture's own size, whatever the size code says: planes for the view, the bytes
        // for a snapshot.
        kv::YuvView v;
        // A JPEG picture is decoded here, not by the plug-in. Its compressed bytes are kept so
        // that CurrentPicture can rebuild a 24-bit picture for a snapshot.
        if (jpegDecoder_.Decode(body, payload, v) && jpegDecoder_.TakePicture(planes_)) {
            w = v.width;
            h = v.height;
            jpeg_.assign(body, body + payload);
            ok = planes = true;
        }
    } else if (dll_->CanDecodePlanes()) {
        // The plug-in's decoding without its colour conversion: the planes are kept for the view
        // and for a snapshot.
        decodeW_ = head.codecMarker;
        decodeH_ = 0;
        ok = dll_->DecodeOneFramePlanes(body, static_cast<int>(payload), decodeW_, decodeH_, &TfrmSD_925::PlanesProc,
                                        this) == 0 &&
             decodeW_ > 0 && decodeH_ > 0 && planes_.View().width == decodeW_ && planes_.View().height == decodeH_;
        w = decodeW_;
        h = decodeH_;
        jpeg_.clear();
        planes = ok;
    } else {
        // This route decodes straight into rgb_ as 24-bit rows, with w going in from the head as
        // well.
        w = head.codecMarker;
        ok = dll_->DecodeOneFrame2(body, static_cast<int>(payload), rgb_.data(), w, h) == 0 && w > 0 && h > 0;
        if (ok) {
            // Rows come unpadded; the renderer takes rows padded to 4 bytes.
            const size_t row = static_cast<size_t>(w) * 3, stride = (row + 3) & ~size_t(3);
            if (stride != row && stride * static_cast<size_t>(h) <= rgb_.size())
                for (int y = h - 1; y > 0; --y)
                    std::memmove(rgb_.data() + stride * static_cast<size_t>(y), rgb_.data() + row * static_cast<size_t>(y), row);
        }
    }
    if (!ok) return;
    planesLast_ = planes;
    // The view's format changes only when the picture's size changes.
    if (w != header_.biWidth || h != header_.biHeight) SetPictureFormat(w, h);
    const QDateTime t = QDateTime::fromSecsSinceEpoch(head.time);
    view_->SetOSDText(1, t.toString("yyyy-MM-dd hh:mm:ss").toStdString());
    if (planes) view_->ShowPlanes(planes_.View(), false, header_);
    else view_->ShowFrame(rgb_.data(), header_);
    ++framesShown_;
}

void TfrmSD_925::PlanesProc(const uint8_t* Y, int32_t YStride, const uint8_t* U, const uint8_t* V, int32_t UVStride,
                            void* User) {
    // Inside the decoding call of OnPacket (form lock held); the size is the decoder's.
    auto* self = static_cast<TfrmSD_925*>(User);
    // Runs on the plug-in's thread within DecodeOneFramePlanes. The planes are taken into planes_
    // before the call returns.
    self->planes_.CopyFrom(kv::YuvView::Of(Y, YStride, U, V, UVStride, self->decodeW_, self->decodeH_));
}

kv::BitmapInfoHeader TfrmSD_925::PictureFormat() const {
    // The copy is made under lock_ because packets rewrite header_ on the plug-in's thread.
    std::lock_guard<std::mutex> g(lock_);
    return header_;
}

QImage TfrmSD_925::CurrentPicture() const {
    std::lock_guard<std::mutex> g(lock_);
    const int w = header_.biWidth, h = header_.biHeight;
    // Answers an empty image before the first picture has set a size.
    if (w <= 0 || h <= 0) return {};
    // An RGB frame is already in rgb_. Planes and JPEG frames are converted only when a picture is
    // asked for.
    if (!planesLast_) return DibToImage(rgb_.data(), rgb_.size(), w, h);
    // The 24-bit picture of the last one is made now: from the JPEG picture's own bytes, or from
    // the planes.
    std::vector<uint8_t> bits(kv::DibImageSize(w, h));
    if (!jpeg_.empty()) {
        if (!DecodeJpegToDib(jpeg_.data(), static_cast<int>(jpeg_.size()), bits.data(), bits.size(), true, w, h)) return {};
    } else {
        kv::YuvToBgr convert;
        if (!convert.Convert(planes_.View(), bits.data(), kv::DibStride(w), true)) return {};
    }
    return DibToImage(bits.data(), bits.size(), w, h);
}

void TfrmSD_925::spbSelAllClick() {
    // Follows the toggle button: checked marks every row and unchecked clears every row.
    const Qt::CheckState s = spbSelAll->isChecked() ? Qt::Checked : Qt::Unchecked;
    for (int i = 0; i < lvFiles->topLevelItemCount(); ++i) lvFiles->topLevelItem(i)->setCheckState(0, s);
}

void TfrmSD_925::spbUnSelClick() {
    for (int i = 0; i < lvFiles->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = lvFiles->topLevelItem(i);
        // Flips each row's mark on its own.
        it->setCheckState(0, it->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

void TfrmSD_925::btnSnapshotClick() {
    // The tool is a shared instance that can stay open after this form closes.
    TfrmCamTools_Img2* tool = TfrmCamTools_Img2::Instance(true);
    // The tool outlives this form: its source holds the form weakly.
    QPointer<TfrmSD_925> self(this);
    tool->SetOnGetPicture([self]() -> QImage { return self ? self->CurrentPicture() : QImage(); });
    const kv::BitmapInfoHeader f = PictureFormat();
    tool->SetPictureSize(f.biWidth, f.biHeight);
    tool->SetNamePrefix(cmbDev->currentText().toStdString());
    // One picture is captured as soon as the tool is set up.
    tool->spbCaptureBmpClick();
    tool->show();
}

void TfrmSD_925::Shutdown() {
    // Stops a connection wait so that no later WaitStep acts on a session being closed.
    waiting_ = false;
    if (waitTimer_) waitTimer_->stop();
    if (dll_ && !curFile_.empty()) dll_->SDFileStop();
    curFile_.clear();
    {
        std::lock_guard<std::mutex> g(lock_);
        // From here on ListProc and OnPacket return at once.
        closing_ = true;
    }
    if (dll_) {
        // No callback follows Unit; no form lock is held while the plug-in winds down.
        dll_->DisConnect();
        {
            std::lock_guard<std::mutex> g(lock_);
            // Destroying the decoders under lock_ keeps them from going away in the middle of a
            // packet's decoding.
            if (decoders_) {
                dll_->DestroyVDecoder();
                dll_->DestroyADecoder();
                decoders_ = false;
            }
        }
        dll_->Unit();
        dll_.reset();
    }
    // Runs from both closeEvent and the destructor; the second run finds dll_ empty and only
    // closes the sound again.
    if (sound_) sound_->Close();
}

void TfrmSD_925::closeEvent(QCloseEvent* e) {
    Shutdown();
    QWidget::closeEvent(e);
}

bool TfrmSD_925::eventFilter(QObject* watched, QEvent* e) {
    // A double click on the picture switches between maximized and normal size and is consumed.
    if (watched == PaintBox1 && e->type() == QEvent::MouseButtonDblClick) {
        if (isMaximized()) showNormal();
        else showMaximized();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}
