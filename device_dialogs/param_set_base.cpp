/*
 * Shared machinery of the camera parameter pages: a factory that docks the page for a type number
 * in its parent, the Get and Apply buttons, and the request path. A click resolves the camera's
 * base URL through CameraBase, which may first ask the relay for an ID's address, then passes it
 * to the subclass's GetParams or SetParams, which send requests through Get or GetOk. Each request
 * runs through RunAndWait on a detached worker while a nested loop keeps the UI alive.
 */
#include "device_dialogs/param_set_base.h"

#include <atomic>
#include <thread>

#include <QComboBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/param_set_608.h"
#include "device_dialogs/param_set_628.h"
#include "device_dialogs/param_set_638.h"
#include "device_dialogs/param_set_918.h"
#include "device_dialogs/param_set_922.h"
#include "device_dialogs/param_set_925.h"
#include "devices/remote_dev_base.h"
#include "platform/desktop/desktop_services.h"
#include "platform/thread.h"

namespace {
// Copied into each request before its worker starts, so SetTimeouts affects only later requests.
std::atomic<int> g_cgiMs{5000}, g_lookupMs{20000}, g_lookupSleepMs{1000}, g_plainMs{20000};

// Waits in a local loop, processing events, until done is set.
void WaitFor(const std::shared_ptr<std::atomic<bool>>& done) {
    // Polls every 5 ms, since the worker only flips the flag. The check before exec skips the loop
    // when the work already ended or never started; a flag set just after that check is caught at
    // the next tick.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done->load()) loop.quit();
    });
    poll.start();
    if (!done->load()) loop.exec();
}
}  // namespace

// Non-positive values fall back to the defaults, except the lookup pause, which keeps 0; e.g.
// SetTimeouts(0, -1, 0) gives 5000, 20000, 0 and 20000 ms.
void TfrmParamSet_Base::SetTimeouts(int CgiMs, int LookupMs, int LookupSleepMs, int PlainMs) {
    g_cgiMs = CgiMs > 0 ? CgiMs : 5000;
    g_plainMs = PlainMs > 0 ? PlainMs : 20000;
    g_lookupMs = LookupMs > 0 ? LookupMs : 20000;
    g_lookupSleepMs = LookupSleepMs >= 0 ? LookupSleepMs : 1000;
}

// Six type numbers have pages; any other returns null and creates nothing. The page joins the
// parent's layout, or a new vertical one, with zero margins, and is shown even without a parent.
TfrmParamSet_Base* TfrmParamSet_Base::CreateForType(QWidget* Parent, int Type) {
    TfrmParamSet_Base* page = nullptr;
    switch (Type) {
        case 901: page = new TfrmParamSet_628(Parent); break;
        case 902: page = new TfrmParamSet_608(Parent); break;
        case 903: page = new TfrmParamSet_638(Parent); break;
        case 918: page = new TfrmParamSet_918(Parent); break;
        case 922: page = new TfrmParamSet_922(Parent); break;
        case 925: page = new TfrmParamSet_925(Parent); break;
        default: return nullptr;
    }
    if (Parent) {
        auto* layout = Parent->layout() ? Parent->layout() : new QVBoxLayout(Parent);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
    }
    page->show();
    return page;
}

QComboBox* MakeParamCombo(QWidget* Parent, const char* Name, const QStringList& Items, bool Editable) {
    auto* c = new QComboBox(Parent);
    c->setObjectName(Name);
    c->addItems(Items);
    c->setEditable(Editable);
    return c;
}

// To is included when a step lands on it: (0, 10, 5) gives "0", "5", "10", while (0, 9, 5) stops
// at "5".
QStringList NumberTexts(int From, int To, int Step) {
    QStringList l;
    for (int i = From; i <= To; i += Step) l << QString::number(i);
    return l;
}

TfrmParamSet_Base::TfrmParamSet_Base(QWidget* parent) : QWidget(parent) { kv::MarkAsForm(this); }

// The stretch pushes the buttons to the right; a box layout nests the row, other layouts take it
// as a plain item. btnApp stays null without Apply.
QPushButton* TfrmParamSet_Base::AddButtons(QLayout* Layout, bool WithApply) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btnGet = kv::MakeDlgButton(this, "btnGet", "Get");
    row->addWidget(btnGet);
    connect(btnGet, &QPushButton::clicked, this, [this] { btnGetClick(); });
    if (WithApply) {
        btnApp = kv::MakeDlgButton(this, "btnApp", "Apply");
        row->addWidget(btnApp);
        connect(btnApp, &QPushButton::clicked, this, [this] { btnAppClick(); });
    }
    if (auto* box = qobject_cast<QBoxLayout*>(Layout)) box->addLayout(row);
    else Layout->addItem(row);
    return btnGet;
}

// Only the exact caption key "IDS_ERROR" gets the error icon.
void TfrmParamSet_Base::Message(const std::string& Key, const std::string& CaptionKey) {
    kv::DlgMessage(GetResString(Key), CaptionKey,
                   kv::MB_OK | (CaptionKey == "IDS_ERROR" ? kv::MB_ICONERROR : kv::MB_ICONINFORMATION), this);
}

void TfrmParamSet_Base::FirstGet() { Message("IDS_FIRSTGET", "IDS_INFORMATION"); }

void TfrmParamSet_Base::btnGetClick() {
    std::string base, acc, pwd;
    kv::WaitCursor wait;
    if (CameraBase(base, acc, pwd)) GetParams(base, acc, pwd);
}

void TfrmParamSet_Base::btnAppClick() {
    // Until FFetched is set, Apply only asks for a Get first and sends nothing.
    if (!FFetched) {
        FirstGet();
        return;
    }
    std::string base, acc, pwd;
    kv::WaitCursor wait;
    if (CameraBase(base, acc, pwd)) SetParams(base, acc, pwd);
}

bool TfrmParamSet_Base::RunAndWait(const char* Name, std::function<void()> Work) {
    // The QPointer notices the page being deleted during the nested loop; the shared flag outlives
    // the page so the worker can still set it, and swallowing exceptions lets the wait end.
    QPointer<TfrmParamSet_Base> self(this);
    auto done = std::make_shared<std::atomic<bool>>(false);
    FWaiting = true;
    setEnabled(false);
    // The worker holds only what Work captured; the page reads the results once it is done.
    const bool started = kv::RunDetached(Name, [done, Work = std::move(Work)](kv::Thread&) {
        try {
            Work();
        } catch (...) {
        }
        done->store(true);
    });
    // A worker that could not start counts as done, so WaitFor returns at once.
    if (!started) done->store(true);
    WaitFor(done);
    if (!self) return false;
    FWaiting = false;
    setEnabled(true);
    return true;
}

bool TfrmParamSet_Base::CameraBase(std::string& Base, std::string& Acc, std::string& Pwd) {
    if (!FOnGetConnection) return false;
    bool isHost = false;
    std::string address;
    FOnGetConnection(isHost, address, Acc, Pwd);
    // A non-empty address without a dot, not flagged as a host, is treated as an ID for the relay.
    if (!isHost && address.find('.') == std::string::npos && !address.empty()) {
        // An ID: the relay tells where the camera is.
        auto result = std::make_shared<std::string>();
        const std::string host = GProxyHost.get();
        const int port = GProxyPort.load();
        const int sleepMs = g_lookupSleepMs.load();
        const int lookupMs = g_lookupMs.load();
        // The worker gets copies of the relay settings and address and writes only the shared
        // string, never the page.
        if (!RunAndWait("relay-lookup", [result, host, port, address, sleepMs, lookupMs] {
                *result = cgi::LookupAddress(host, port, address, [sleepMs](int) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
                }, lookupMs);
            }))
            return false;
        if (result->empty()) return false;
        address = *result;
    }
    if (address.empty() || cgi::HasLineBreak(address) || address.find_first_of("/?#@ ") != std::string::npos) return false;
    Base = "http://" + address;
    return true;
}

bool TfrmParamSet_Base::Get(const std::string& Url, bool Basic, const std::string& Acc, const std::string& Pwd, cgi::Reply& Out) {
    // Out is written only if the page still exists after the wait.
    auto reply = std::make_shared<cgi::Reply>();
    cgi::Request r;
    r.Url = Url;
    r.Basic = Basic;
    r.User = Acc;
    r.Password = Pwd;
    // A request without login is the toolbox's plain GET, which waits longer than the login client.
    r.TimeoutMs = Basic ? g_cgiMs.load() : g_plainMs.load();
    if (!RunAndWait("camera-cgi", [reply, r] { *reply = cgi::HttpGet(r); })) return false;
    Out = *reply;
    return true;
}

bool TfrmParamSet_Base::GetOk(const std::string& Url, bool Basic, const std::string& Acc, const std::string& Pwd,
                              cgi::Reply& Out, const std::string& ErrorKey) {
    // False from Get means the page is gone, so no message; a reply that is not Ok shows ErrorKey.
    if (!Get(Url, Basic, Acc, Pwd, Out)) return false;
    if (!Out.Ok) {
        Message(ErrorKey, "IDS_ERROR");
        return false;
    }
    return true;
}
