/*
 * Runs other programs for tests. Run reads a shell command's whole output through popen and
 * answers its exit status, and HaveTool builds on it. ChildProcess forks and execs a program,
 * optionally piping its standard output for ReadLine. Wait, Terminate and Kill reap the process
 * and reset pid_ to -1, so the destructor signals only a process not yet reaped. PeerProcess
 * starts a Python script and reads its output until it announces its port.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kvtest {

int Run(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool HaveTool(const std::string& name) { return Run("command -v " + name + " >/dev/null 2>&1") == 0; }

ChildProcess::~ChildProcess() {
    if (pid_ > 0) Kill();
    if (out_) fclose(out_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env, bool captureOutput) {
    if (pid_ > 0 || argv.empty()) return false;
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the executed program; dup2 below gives the child a
    // stdout without that flag.
    if (captureOutput && pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    // Built before fork, so the child does only dup2, setenv and execv.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        if (captureOutput) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        if (captureOutput) dup2(fds[1], 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execv(args[0], args.data());
        // Reached only when execv fails; Wait then sees exit status 127.
        _exit(127);
    }
    pid_ = pid;
    if (captureOutput) {
        // Closing the parent's write end lets ReadLine see end of output once the child closes its
        // stdout.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        if (!out_) close(fds[0]);
    }
    return true;
}

bool ChildProcess::ReadLine(std::string& line) {
    line.clear();
    if (!out_) return false;
    char buf[256];
    // Lines longer than the buffer arrive in pieces and are joined; a last line without "\n" still
    // counts.
    while (fgets(buf, sizeof buf, out_)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') return true;
    }
    return !line.empty();
}

bool ChildProcess::Wait(int boundMs, int& status) {
    if (pid_ <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        // Polls every 20 ms; on success the process is reaped, so pid_ becomes -1.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProcess::Signal(int sig) {
    int status = 0;
    if (pid_ <= 0) return status;
    kill(pid_, sig);
    // Blocks until the process ends, so it is reaped.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

int ChildProcess::Terminate() { return Signal(SIGTERM); }
int ChildProcess::Kill() { return Signal(SIGKILL); }

bool PeerProcess::Start(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", std::string(KV_SOURCE_DIR) + "/tests/unit/alarms/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.Start(argv)) return false;
    std::string line;
    // Skips other lines until "PORT <n>", e.g. "PORT 41234\n" gives 41234; output ending first
    // answers false.
    while (proc_.ReadLine(line)) {
        if (line.rfind("PORT ", 0) == 0) {
            port_ = std::atoi(line.c_str() + 5);
            return port_ > 0;
        }
    }
    return false;
}

PeerProcess::~PeerProcess() { proc_.Kill(); }

}  // namespace kvtest
