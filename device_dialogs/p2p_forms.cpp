/*
 * Dialogs that set a P2P camera's Wi-Fi network and admin password, each through its own plug-in
 * binding. TfrmP2PForm makes the binding in ConnectStep from the ID and password given by
 * SetDevice. For type 925, handlers on plug-in threads copy the camera's answers and post them
 * through FPost to OnData and OnResult on the UI thread. A 925 request sets FPending and FOutcome,
 * sends a parameter code and waits in WaitUntil until a posted answer sets FOutcome. The 922 path
 * calls the plug-in's direct entry points and judges their return values.
 */
#include "device_dialogs/p2p_forms.h"

#include <cstring>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/encodings.h"
#include "device_dialogs/cgi/p2p_blocks.h"
#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/p2p_link.h"
#include "devices/dev_dll.h"
#include "platform/desktop/desktop_services.h"

namespace {
// Parameter codes sent with GetParam or SetParam and matched again in the handlers and
// OnData/OnResult.
constexpr int kWifiList = 8212, kWifiSet = 8210, kUserPwd = 8194;
// Bytes per scan entry handed to ParseWifiList; with kMaxWifi the 925 size also caps a copied list
// at 4 + 64 × 204 = 13060 bytes.
constexpr size_t kWifiEntry925 = 204, kWifiEntry922 = 36;
constexpr int kMaxWifi = 64;

// The icon follows the caption key: error, warning, and information for any other caption.
void Msg(QWidget* parent, const std::string& key, const std::string& caption) {
    kv::DlgMessage(GetResString(key), caption,
                   kv::MB_OK | (caption == "IDS_ERROR" ? kv::MB_ICONERROR : caption == "IDS_WARNING" ? kv::MB_ICONWARNING : kv::MB_ICONINFORMATION),
                   parent);
}
}  // namespace

// FPost is shared so that handlers can keep a weak reference to it; its target stays this dialog
// until the destructor clears it.
TfrmP2PForm::TfrmP2PForm(QWidget* parent, int PluginType)
    : QDialog(parent), FType(PluginType), FPost(std::make_shared<kv::TUiPost>()) {
    FPost->SetTarget(this);
}

// The post target is cleared before the binding is released, so an answer arriving while the
// plug-in shuts down is dropped instead of reaching a dying dialog; the held password is zeroed
// last.
TfrmP2PForm::~TfrmP2PForm() {
    FPost->SetTarget(nullptr);
    kv::ReleaseP2PBinding(FDll);
    std::fill(FPwd.begin(), FPwd.end(), '\0');
}

// The binding is made only on the first call, and handlers are attached only then, so WithHandlers
// on a later call has no effect; every call connects anew through ConnectP2P.
bool TfrmP2PForm::ConnectStep(bool WithHandlers) {
    kv::WaitCursor wait;
    if (!FDll) {
        FDll = kv::MakeP2PBinding(FType, "admin", FPwd, FID);
        if (FDll && WithHandlers) {
            // Handlers hold only a weak reference: once FPost is gone, lock fails and they touch
            // nothing.
            std::weak_ptr<kv::TUiPost> post = FPost;
            auto* self = this;
            FDll->SetOnGetParam([post, self](int Code, const uint8_t* Data, int Len) {
                auto p = post.lock();
                // Only the scan list is forwarded; other codes end here.
                if (!p || Code != kWifiList) return;
                std::vector<uint8_t> copy;
                // The posted call runs later on the UI thread, so it keeps its own copy, clipped
                // to 13060 bytes so a huge Len cannot swell the queue.
                if (Data && Len > 0) copy.assign(Data, Data + std::min(Len, 4 + kMaxWifi * static_cast<int>(kWifiEntry925)));
                p->Post([self, Code, copy = std::move(copy)]() mutable { self->OnData(Code, std::move(copy)); });
            });
            // Results are posted too, so FOutcome is written only on the UI thread that polls it
            // in WaitUntil.
            FDll->SetOnSetParam([post, self](int Code, int Result) {
                if (auto p = post.lock()) p->Post([self, Code, Result] { self->OnResult(Code, Result); });
            });
        }
    }
    if (!FDll) {
        Msg(this, "IDS_ERR_CONNECT_DEV", "IDS_ERROR");
        return false;
    }
    // A failed connect has already shown its message inside ConnectP2P.
    return kv::ConnectP2P(FDll.get(), this);
}

// ---- Wi-Fi -------------------------------------------------------------------------------------

TfrmSetWifi::TfrmSetWifi(QWidget* parent, int PluginType) : TfrmP2PForm(parent, PluginType) {
    setObjectName(PluginType == 922 ? "frmSetWifi_922" : "frmSetWifi_925");
    auto* root = new QVBoxLayout(this);
    lvWifi = new QListWidget(this);
    lvWifi->setObjectName("lvWifi");
    root->addWidget(lvWifi, 1);
    auto* row = new QHBoxLayout();
    btnSearch = kv::MakeDlgButton(this, "btnSearch", "Search");
    btnSet = kv::MakeDlgButton(this, "btnSet", "Set");
    auto* close = kv::MakeDlgButton(this, "btnClose", "Close");
    row->addWidget(btnSearch);
    row->addStretch(1);
    row->addWidget(btnSet);
    row->addWidget(close);
    root->addLayout(row);
    connect(btnSearch, &QPushButton::clicked, this, [this] { btnSearchClick(); });
    connect(btnSet, &QPushButton::clicked, this, [this] { btnSetClick(); });
    // Close ends with 2; an accepted setting ends with 1.
    connect(close, &QPushButton::clicked, this, [this] { done(2); });
    LocalizeForm(this);
}

void TfrmSetWifi::btnSearchClick() {
    // Only 925 needs handlers, because its answers arrive through them.
    if (!ConnectStep(FType == 925)) return;
    if (FType == 922) {
        std::vector<uint8_t> buf(1024, 0);
        // A negative answer is reported as a failed connection.
        if (FDll->GetWiFiList(buf.data(), static_cast<int>(buf.size())) < 0) {
            Msg(this, "IDS_ERR_CONNECT_DEV", "IDS_ERROR");
            return;
        }
        // btnSetClick refuses to run until this is set.
        FConnected = true;
        lvWifi->clear();
        FEntries = p2pblocks::ParseWifiList(buf.data(), buf.size(), kWifiEntry922, kMaxWifi);
        // A 922 entry holds its SSID in its first 32 bytes; btnSetClick reads bytes 32 and 33 of
        // the same entry.
        for (const auto& e : FEntries) lvWifi->addItem(QString::fromUtf8(kv::BlockText(e, 0, 32).c_str()));
        return;
    }
    // The waits process events, so the dialog may be destroyed during them; the QPointer is
    // checked after each wait before any member is touched.
    QPointer<TfrmSetWifi> self(this);
    TDevDll* dll = FDll.get();
    // Polls IsNetConnected for up to ConnectMs after the connect.
    const bool up = kv::WaitUntil([&] { return !self || dll->IsNetConnected(); }, kv::P2PTimeouts().ConnectMs);
    if (!self) return;
    FConnected = up;
    if (up) {
        // FPending must be set before GetParam: OnData drops a list that was not asked for, and
        // the answer can be posted at once.
        FPending = kWifiList;
        FOutcome = 0;
        dll->GetParam(kWifiList);
        kv::WaitUntil([&] { return !self || FOutcome != 0; }, kv::P2PTimeouts().ListMs);
        if (!self) return;
    }
    // Covers a link that never came up and a list that did not arrive within ListMs (FOutcome
    // still 0); clearing FPending makes a late list be ignored.
    if (!up || FOutcome != 1) {
        FPending = 0;
        Msg(this, "IDS_ERR_CONNECT_DEV", "IDS_ERROR");
    }
}

// Runs on the UI thread via FPost; each 925 entry is 204 bytes with its SSID in the first 64.
// Setting FOutcome to 1 ends the wait in btnSearchClick.
void TfrmSetWifi::OnData(int Code, std::vector<uint8_t> Data) {
    // A list nobody asked for is ignored.
    if (Code != kWifiList || FPending != kWifiList) return;
    lvWifi->clear();
    FEntries = p2pblocks::ParseWifiList(Data.data(), Data.size(), kWifiEntry925, kMaxWifi);
    for (const auto& e : FEntries) lvWifi->addItem(QString::fromUtf8(kv::BlockText(e, 0, 64).c_str()));
    FPending = 0;
    FOutcome = 1;
}

// Only an answer to a pending set counts; any result other than 1 is a failure and ends
// btnSetClick's wait as well.
void TfrmSetWifi::OnResult(int Code, int Result) {
    if (Code != kWifiSet || FPending != kWifiSet) return;
    FOutcome = Result == 1 ? 1 : -1;
}

// Needs a search first: FConnected, and a row whose index matches FEntries, filled in the same
// order as the list.
void TfrmSetWifi::btnSetClick() {
    if (!FDll || !FConnected) {
        Msg(this, "IDS_ERR_CONNECT_DEV", "IDS_ERROR");
        return;
    }
    const int row = lvWifi->currentRow();
    if (row < 0 || row >= static_cast<int>(FEntries.size())) {
        Msg(this, "IDS_SELSSID", "IDS_INFORMATION");
        return;
    }
    std::string key;
    if (!kv::InputQuery(windowTitle().toStdString(), GetResString("IDS_WIFIPWD"), key, this)) return;
    const std::vector<uint8_t>& e = FEntries[static_cast<size_t>(row)];
    if (FType == 922) {
        // The 922 record is 76 bytes: SSID at 0 (32 bytes from the entry), key at 32 (32 bytes),
        // then entry bytes 32 and 33 at offsets 64 and 65.
        std::vector<uint8_t> rec(76, 0);
        std::memcpy(rec.data(), e.data(), 32);
        // A key longer than its field is refused, never cut.
        if (!kv::PutBlockText(rec, 32, 32, key)) {
            Msg(this, "IDS_ERRSETWIFI", "IDS_ERROR");
            return;
        }
        rec[64] = e[32];
        rec[65] = e[33];
        const int r = FDll->SetWiFi(rec.data());
        // The record held the key, so it is wiped right after the call.
        std::fill(rec.begin(), rec.end(), 0);
        if (r != 0) {
            Msg(this, "IDS_ERRSETWIFI", "IDS_ERROR");
            return;
        }
        Msg(this, "IDS_SUCCSETWIFI", "IDS_INFORMATION");
        done(1);
        return;
    }
    // The 925 block is 812 bytes: the int 1 at 0, the encoded SSID at 4 and the encoded key at 684
    // (128 bytes each), and at 132, 136 and 140 the ints read from entry offsets 200, 196 and 128.
    std::vector<uint8_t> b(812, 0);
    kv::PutBlockI32(b, 0, 1);
    const std::string ssid = URLEncode(kv::BlockText(e, 0, 64), false);
    const std::string k = URLEncode(key, false);
    // The plain key is wiped once its encoded copy exists.
    std::fill(key.begin(), key.end(), '\0');
    // An encoded text that needs more than 127 bytes is refused, and nothing is sent.
    if (!kv::PutBlockText(b, 4, 128, ssid) || !kv::PutBlockText(b, 684, 128, k)) {
        Msg(this, "IDS_ERRSETWIFI", "IDS_ERROR");
        return;
    }
    kv::PutBlockI32(b, 132, kv::BlockI32(e, 200));
    kv::PutBlockI32(b, 136, kv::BlockI32(e, 196));
    kv::PutBlockI32(b, 140, kv::BlockI32(e, 128));
    // Set before SetParam so OnResult accepts the answer.
    FPending = kWifiSet;
    FOutcome = 0;
    FDll->SetParam(kWifiSet, b.data(), static_cast<int>(b.size()));
    std::fill(b.begin(), b.end(), 0);
    QPointer<TfrmSetWifi> self(this);
    // A time-out after WifiSetMs leaves FOutcome 0, which is reported as a failure.
    kv::WaitUntil([&] { return !self || FOutcome != 0; }, kv::P2PTimeouts().WifiSetMs);
    if (!self) return;
    const bool ok = FOutcome == 1;
    FPending = 0;
    if (ok) {
        Msg(this, "IDS_SUCCSETWIFI", "IDS_INFORMATION");
        done(1);
    } else {
        Msg(this, "IDS_ERRSETWIFI", "IDS_ERROR");
    }
}

// ---- password ----------------------------------------------------------------------------------

TfrmModifyPwd::TfrmModifyPwd(QWidget* parent, int PluginType) : TfrmP2PForm(parent, PluginType) {
    setObjectName(PluginType == 922 ? "frmModifyPwd_922" : "frmModifyPwd_925");
    auto* root = new QVBoxLayout(this);
    auto* l1 = new QLabel("New password", this);
    l1->setObjectName("lblNewPwd");
    edNewPwd = new QLineEdit(this);
    edNewPwd->setObjectName("edNewPwd");
    edNewPwd->setEchoMode(QLineEdit::Password);
    // 63 characters leave room for the terminating zero in the 64-byte field at 320 that
    // btnOKClick fills.
    edNewPwd->setMaxLength(63);
    auto* l2 = new QLabel("Confirm", this);
    l2->setObjectName("lblConfirmPwd");
    edConfirmPwd = new QLineEdit(this);
    edConfirmPwd->setObjectName("edConfirmPwd");
    edConfirmPwd->setEchoMode(QLineEdit::Password);
    edConfirmPwd->setMaxLength(63);
    root->addWidget(l1);
    root->addWidget(edNewPwd);
    root->addWidget(l2);
    root->addWidget(edConfirmPwd);
    // The 922 path takes a single entry with no confirmation.
    if (PluginType == 922) {
        l2->hide();
        edConfirmPwd->hide();
    }
    root->addLayout(kv::OkCancelRow(this, btnOK, btnCancel, "btnOK", false));
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    // Cancel still answers 1 once a change was made, so the caller reads NewPwd.
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(FChanged ? 1 : 2); });
    LocalizeForm(this);
}

// Only an answer to the pending password request counts; anything but 1 is a failure.
void TfrmModifyPwd::OnResult(int Code, int Result) {
    if (Code != kUserPwd || FPending != kUserPwd) return;
    FOutcome = Result == 1 ? 1 : -1;
}

// 922 sends the trimmed password with the old one through ModifyPwd, and any nonzero return is a
// failure. 925 checks the confirmation and characters, sends a user block with SetParam and waits
// for OnResult.
void TfrmModifyPwd::btnOKClick() {
    if (FType == 922) {
        const std::string pwd = edNewPwd->text().trimmed().toStdString();
        if (pwd.empty()) {
            Msg(this, "IDS_PWDNOTEMPTY", "IDS_WARNING");
            edNewPwd->setFocus();
            return;
        }
        if (!ConnectStep(false)) return;
        if (FDll->ModifyPwd(FPwd, pwd) != 0) {
            Msg(this, "IDS_CHANGEPWDFAIL", "IDS_ERROR");
            return;
        }
        FNewPwd = pwd;
        FChanged = true;
        Msg(this, "IDS_CHANGEPWDSUCC", "IDS_INFORMATION");
        done(1);
        return;
    }
    const std::string pwd = edNewPwd->text().toStdString();
    if (pwd != edConfirmPwd->text().toStdString()) {
        Msg(this, "IDS_ERRPWD", "IDS_ERROR");
        return;
    }
    // An empty password would leave the camera open: refused like a bad character.
    bool plain = !pwd.empty();
    // Any byte outside A–Z, a–z and 0–9 clears plain, e.g. "abc1!" fails on '!'; bytes of
    // non-ASCII characters fail too.
    for (unsigned char c : pwd)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) plain = false;
    if (!plain) {
        Msg(this, pwd.empty() ? "IDS_PWDNOTEMPTY" : "IDS_ILLCHAR", "IDS_WARNING");
        edNewPwd->setFocus();
        return;
    }
    // Handlers are needed because SetParam's result comes back through OnResult.
    if (!ConnectStep(true)) return;
    QPointer<TfrmModifyPwd> self(this);
    TDevDll* dll = FDll.get();
    const bool up = kv::WaitUntil([&] { return !self || dll->IsNetConnected(); }, kv::P2PTimeouts().PwdConnectMs);
    if (!self) return;
    if (!up) {
        Msg(this, "IDS_ERR_CONNECT_DEV", "IDS_ERROR");
        return;
    }
    // The 384-byte block holds the user name at 256 and the new password at 320, 64 bytes each;
    // only ASCII passes the check, so at most 63 bytes and the password fits.
    std::vector<uint8_t> b(384, 0);
    kv::PutBlockText(b, 256, 64, "admin");
    kv::PutBlockText(b, 320, 64, pwd);
    FPending = kUserPwd;
    FOutcome = 0;
    dll->SetParam(kUserPwd, b.data(), static_cast<int>(b.size()));
    std::fill(b.begin(), b.end(), 0);
    // A time-out after PwdResultMs leaves FOutcome 0 and counts as failure.
    kv::WaitUntil([&] { return !self || FOutcome != 0; }, kv::P2PTimeouts().PwdResultMs);
    if (!self) return;
    FPending = 0;
    if (FOutcome != 1) {
        Msg(this, "IDS_CHANGEPWDFAIL", "IDS_ERROR");
        return;
    }
    // The caller stores NewPwd once Changed reports true.
    FNewPwd = pwd;
    FChanged = true;
    Msg(this, "IDS_CHANGEDEVPWDSUCC", "IDS_INFORMATION");
    done(1);
}
