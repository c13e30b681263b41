// Child processes for the collector's tests: the real tessel-collect and
// tessel-sim programs, their output in files, stopped by pid only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nuv::collect::test {

// Owns one child at a time: pid_ is above 0 from a successful start until the child has been
// reaped. Copies are forbidden, as two owners would signal and wait for the same pid.
class Process {
  public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { kill(SIGKILL); }

    // argv[0] is the program's path; output goes to log (stdout and stderr).
    bool start(const std::vector<std::string> &argv, const std::string &log,
               const std::vector<std::string> &env = {}) {
        log_ = log;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // putenv keeps the pointer and does not copy the text; the strings live on in the
            // child's memory until execv replaces it.
            for (const std::string &e : env) ::putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> a;
            for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            // execv needs the null at the end. It returns only on failure, and the child then
            // leaves with 127 through _exit, without running the exit handlers it inherited from
            // the test.
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        return true;
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            // The pid is forgotten once reaped, since the system may give it to another process
            // that kill must not hit.
            pid_ = 0;
            return false;
        }
        return true;
    }
    void kill(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
            // SIGKILL cannot be caught, so the child is reaped here; after other signals the
            // caller uses wait.
            if (sig == SIGKILL) wait(10000);
        }
    }
    // The exit status, or -1 when still running after ms.
    int wait(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (running()) {
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child ended by a signal gives 128 plus its number, as in a shell: 137 for SIGKILL,
        // which is 9.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    pid_t pid_ = 0;
    int status_ = 0;
    std::string log_;
};

}  // namespace nuv::collect::test
