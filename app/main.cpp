#include <csignal>

#include <QApplication>

#include "app/app.h"
#include "app/frm_main.h"
#include "online/frm_tavik_login.h"
#include "platform/malloc_tuning.h"

int main(int argc, char** argv) {
    // Before any thread: a program that runs for days keeps its heap in a few arenas and its
    // large blocks apart.
    kv::SetUpMalloc();
    // A peer that closes its socket must end that write with an error, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    // The program runs only for a signed-in cloud account.
    TfrmMain::SetLoginGate([](TfrmMain& form) { return TavikStartupLogin(&form); });
    return RunApplication(app, ParseAppOptions(argc, argv));
}
