#pragma once
// A camera's own parameters over its CGI interface, as a page inside a settings dialog: Get
// reads them from the camera, Apply writes them back. The page talks to the address and login the
// dialog shows now (GetConnection), saved or not. Requests run on a worker while the page waits
// in a local loop with its buttons off; the page is not freed under its own wait.

#include <functional>
#include <memory>
#include <string>

#include <QStringList>
#include <QWidget>

#include "device_dialogs/cgi/cgi_params.h"

class QComboBox;
class QPushButton;
class TRemote_Dev_Base;

// The pages' choice lists: a named list of items, and the numbers From..To by Step as texts.
QComboBox* MakeParamCombo(QWidget* Parent, const char* Name, const QStringList& Items, bool Editable = false);
QStringList NumberTexts(int From, int To, int Step = 1);

// IsHost, Address, Acc, Pwd of the dialog's current values.
using TGetConnectionEvent = std::function<void(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd)>;

class TfrmParamSet_Base : public QWidget {
public:
    // The page of a camera type (901, 902, 903, 918) inside Parent; null for other types.
    static TfrmParamSet_Base* CreateForType(QWidget* Parent, int Type);

    explicit TfrmParamSet_Base(QWidget* parent);
    void SetOnGetConnection(TGetConnectionEvent E) { FOnGetConnection = std::move(E); }
    virtual void BindDevice(TRemote_Dev_Base* Device) { (void)Device; }
    virtual void ApplyToDevice(TRemote_Dev_Base* Device) { (void)Device; }
    bool Fetched() const { return FFetched; }
    bool Waiting() const { return FWaiting; }
    // Time-outs of the requests (production values by default, also for 0): the requests with a
    // login, the relay lookup and its pause after a failure, the plain requests without login.
    static void SetTimeouts(int CgiMs, int LookupMs, int LookupSleepMs, int PlainMs = 0);

    QPushButton* btnGet = nullptr;
    QPushButton* btnApp = nullptr;

protected:
    // The camera families over CGI take the buttons as they are: with the wait cursor on and the
    // camera found, GetParams or SetParams (Apply asks for a Get first).
    virtual void btnGetClick();
    virtual void btnAppClick();
    // The requests of the buttons to the camera at Base ("http://host:port") with the dialog's login.
    virtual void GetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) {
        (void)Base, (void)Acc, (void)Pwd;
    }
    virtual void SetParams(const std::string& Base, const std::string& Acc, const std::string& Pwd) {
        (void)Base, (void)Acc, (void)Pwd;
    }
    // The camera's "http://host:port" for the next requests (the relay is asked for an ID); false
    // ends the button silently. Acc/Pwd are the dialog's login.
    bool CameraBase(std::string& Base, std::string& Acc, std::string& Pwd);
    // Work on a worker while the page waits in a local loop with its buttons off; False when the
    // page went away meanwhile (then nothing of it may be touched).
    bool RunAndWait(const char* Name, std::function<void()> Work);
    // One GET on a worker; the page waits with its buttons off. False when the page went away.
    bool Get(const std::string& Url, bool Basic, const std::string& Acc, const std::string& Pwd, cgi::Reply& Out);
    // Get, with ErrorKey shown when the answer failed; False for either, or when the page went away.
    bool GetOk(const std::string& Url, bool Basic, const std::string& Acc, const std::string& Pwd, cgi::Reply& Out,
               const std::string& ErrorKey);
    void Message(const std::string& Key, const std::string& CaptionKey);
    void FirstGet();   // "get first" when Apply comes before a Get
    QPushButton* AddButtons(class QLayout* Layout, bool WithApply = true);

    bool FFetched = false;
    bool FWaiting = false;
    TGetConnectionEvent FOnGetConnection;
};
