// Sending a picture by mail: the draft goes to the desktop's mail composer. The desktop one starts
// "xdg-email" (no shell, an argument vector) and does not wait for it; tests set a fake.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct TMailDraft {
    std::string Subject, Body, FromName, FromAdress;
    std::vector<std::string> Recipients, CopyTo, BlindCopyTo, AttachedFiles;
    bool ShowDialog = true;
};

class IMailComposer {
public:
    enum Result { Success = 0, UserAbort = 1 };
    virtual ~IMailComposer() = default;
    // Answers at once with 0 when the composer was started, else an error code; `Done` (may be
    // empty) gets the composer's own result later, on the UI thread.
    virtual int Compose(const TMailDraft& Draft, std::function<void(int Result)> Done) = 0;
};

// The xdg-email composer. Its argument vector, for tests.
class TXdgMailComposer : public IMailComposer {
public:
    int Compose(const TMailDraft& Draft, std::function<void(int Result)> Done) override;
    static std::vector<std::string> Arguments(const TMailDraft& Draft);
};

// The current composer (the xdg-email one unless a test set another; not owned).
IMailComposer& MailComposer();
void SetMailComposer(IMailComposer* Composer);

class TMapiControl {
public:
    std::string Subject, Body, FromName, FromAdress;
    std::vector<std::string> Recipients, CopyTo, BlindCopyTo, AttachedFiles, DisplayFileName;
    bool ShowDialog = true;
    bool UseAppHandle = true;
    std::function<void()> OnUserAbort, OnSuccess;
    std::function<void(int Code)> OnMapiError;

    // 0 when the composer started; the events follow its result.
    int Send();
};
