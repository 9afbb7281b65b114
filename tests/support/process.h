#pragma once
// Running other programs from tests: a shell command whose output is wanted, or a simulator
// started as a process of its own that prints what it bound on its first lines.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Runs a shell command; answers its exit status (-1 when it did not exit normally) and fills
// `out` with its standard output.
int Run(const std::string& cmd, std::string* out = nullptr);
// True when the shell finds the tool.
bool HaveTool(const std::string& name);

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();   // kills the process when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path); env entries are set in the child only. With captureOutput its
    // standard output is read through ReadLine (so read what it prints), else it is shared.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env = {}, bool captureOutput = true);
    // The next line of its standard output, with its "\n"; False at the end of the output.
    bool ReadLine(std::string& line);
    // Waits up to boundMs for the process to end by itself; True with its wait status when it did.
    bool Wait(int boundMs, int& status);
    // Sends SIGTERM and answers the wait status.
    int Terminate();
    // Sends SIGKILL and answers the wait status.
    int Kill();
    // The process's id (-1 when none runs), e.g. to send it a signal of the test's choice.
    pid_t Pid() const { return pid_; }

private:
    int Signal(int sig);

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace kvtest
