/*
 * Hands a mail draft to a composer. TMapiControl::Send copies its fields into a TMailDraft, drops
 * the placeholder recipient and calls whatever MailComposer returns. The composer's later result
 * goes to OnSuccess, OnUserAbort or OnMapiError. The xdg composer turns the draft into an
 * xdg-email argument vector and runs it through QProcess without waiting for it.
 */
#include "mapi_control.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace {
// Set by SetMailComposer. Null means the built-in xdg-email composer is used.
IMailComposer* g_composer = nullptr;
}

// Argument order: --utf8, then subject, body, cc, bcc and attachments, then recipients. FromName,
// FromAdress and ShowDialog are not passed.
std::vector<std::string> TXdgMailComposer::Arguments(const TMailDraft& Draft) {
    std::vector<std::string> a{"--utf8"};
    if (!Draft.Subject.empty()) a.insert(a.end(), {"--subject", Draft.Subject});
    if (!Draft.Body.empty()) a.insert(a.end(), {"--body", Draft.Body});
    for (const auto& c : Draft.CopyTo) a.insert(a.end(), {"--cc", c});
    for (const auto& c : Draft.BlindCopyTo) a.insert(a.end(), {"--bcc", c});
    for (const auto& f : Draft.AttachedFiles)
        a.insert(a.end(), {"--attach", QFileInfo(QString::fromStdString(f)).absoluteFilePath().toStdString()});
    // Recipients last; a text starting with "-" would read as an option and is no address.
    for (const auto& r : Draft.Recipients)
        if (!r.empty() && r[0] != '-') a.push_back(r);
    return a;
}

int TXdgMailComposer::Compose(const TMailDraft& Draft, std::function<void(int Result)> Done) {
    QStringList args;
    for (const auto& s : Arguments(Draft)) args << QString::fromStdString(s);
    // The process lives on the heap and is freed by deleteLater in either handler, so Compose
    // returns before it ends.
    auto* p = new QProcess();
    QObject::connect(p, &QProcess::finished, p, [p, Done](int code, QProcess::ExitStatus st) {
        // Exit code 0 becomes Success, and any non-zero code is passed through as it is, so code 1
        // reads as UserAbort. A crash with code 0 becomes -1.
        if (Done) Done(st == QProcess::NormalExit && code == 0 ? IMailComposer::Success : (code ? code : -1));
        p->deleteLater();
    });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, Done](QProcess::ProcessError e) {
        // Only a failure to start is reported here; other errors are left to the finished handler.
        if (e != QProcess::FailedToStart) return;
        if (Done) Done(-1);
        p->deleteLater();
    });
    p->start("xdg-email", args);
    // 0 is returned even if the start fails later; that failure arrives as Done(-1).
    return 0;
}

IMailComposer& MailComposer() {
    static TXdgMailComposer xdg;
    return g_composer ? *g_composer : xdg;
}

void SetMailComposer(IMailComposer* Composer) { g_composer = Composer; }

// The callbacks are copied into locals, so the completion lambda holds its own copies and does not
// refer to this object after Send returns.
int TMapiControl::Send() {
    TMailDraft d;
    d.Subject = Subject;
    d.Body = Body;
    d.FromName = FromName;
    d.FromAdress = FromAdress;
    // The old placeholder recipient "@" only forced the dialog; it is no address.
    for (const auto& r : Recipients)
        if (!r.empty() && r != "@") d.Recipients.push_back(r);
    d.CopyTo = CopyTo;
    d.BlindCopyTo = BlindCopyTo;
    d.AttachedFiles = AttachedFiles;
    d.ShowDialog = ShowDialog;
    auto onAbort = OnUserAbort;
    auto onSuccess = OnSuccess;
    auto onError = OnMapiError;
    const int rc = MailComposer().Compose(d, [onAbort, onSuccess, onError](int r) {
        if (r == IMailComposer::Success) {
            if (onSuccess) onSuccess();
        } else if (r == IMailComposer::UserAbort) {
            if (onAbort) onAbort();
        } else if (onError) {
            onError(r);
        }
    });
    // An immediate non-zero code from the composer is also reported through onError.
    if (rc != 0 && onError) onError(rc);
    return rc;
}
