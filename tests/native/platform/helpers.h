// Test helpers: per-test object names that clean up after themselves, and forked children that
// step in lock-step with the parent.
#pragma once

#include "fork_in_time.h"
#include "platform/internal.h"  // the name map (posix_shm_name)

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform_test {

inline std::u16string widen(std::string_view s) {
    std::u16string out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// A kernel name no other test or process uses; whatever object ends up under it is removed when
// the name goes out of scope, so a failing test leaves nothing behind in /dev/shm.
class ShmName {
  public:
    explicit ShmName(const char *tag) {
        static std::atomic<int> counter{0};
        std::string narrow = "Global\\vorda_pt_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" +
                             std::to_string(counter++);
        kernel_ = widen(narrow);
        char buf[300];
        win::detail::posix_shm_name(kernel_.c_str(), buf, sizeof buf);
        posix_ = buf;
    }
    ~ShmName() { ::shm_unlink(posix_.c_str()); }
    ShmName(const ShmName &) = delete;
    ShmName &operator=(const ShmName &) = delete;

    win::LPCWSTR kernel() const { return kernel_.c_str(); }
    const std::string &posix() const { return posix_; }
    bool file_exists() const { return ::access(("/dev/shm/" + posix_.substr(1)).c_str(), F_OK) == 0; }

  private:
    std::u16string kernel_;
    std::string posix_;
};

// A forked child running body(child), which returns the child's exit code (no gtest assertions
// work in the child). The child and the parent hand each other the turn through two pipes.
class Child {
  public:
    template <typename Body>
    explicit Child(Body body) : Child(nullptr, body) {}
    // A child that needs its copy of the view that holds probe (see fork_in_time).
    template <typename Body>
    Child(const void *probe, Body body) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
        std::fflush(nullptr);
        pid_ = probe != nullptr ? native_test::fork_in_time(probe) : ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            to_parent_ = up[1];
            from_parent_ = down[0];
            ::_exit(body(*this));
        }
        ::close(up[1]);
        ::close(down[0]);
        from_child_ = up[0];
        to_child_ = down[1];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        ::close(from_child_);
        ::close(to_child_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // In the child.
    void ready() const { (void)!::write(to_parent_, "r", 1); }
    bool wait_go() const {
        char c;
        return ::read(from_parent_, &c, 1) == 1;
    }

    // In the parent.
    pid_t pid() const { return pid_; }
    bool wait_ready() const {
        char c;
        return ::read(from_child_, &c, 1) == 1;
    }
    void go() const { (void)!::write(to_child_, "g", 1); }
    // Blocks until the child has ended, without reaping it: it stays a zombie.
    void wait_exited() const {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    // The wait status of the ended child.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    void kill_and_reap() {
        ::kill(pid_, SIGKILL);
        reap();
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int to_parent_ = -1, from_parent_ = -1, from_child_ = -1, to_child_ = -1;
};

}  // namespace platform_test
