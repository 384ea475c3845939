// fork() for tests whose child needs its copies of what it inherited.
#pragma once

#include <errno.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/windows.h"

namespace native_test {

// fork(), again until the child came in time for its copies of the view that holds probe. The
// parent's wait for the copies is bounded, so a child that load keeps from running longer finds
// its views refused: such a child says so through a page both share (a fork may find no
// descriptor left for a pipe) and ends at once. Returns what fork returned for the kept child.
inline pid_t fork_in_time(const void *probe) {
    enum : int { unknown, in_time, too_late };
    static auto *said = [] {
        void *page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) std::abort();
        return new (page) std::atomic<int>(unknown);
    }();
    for (;;) {
        said->store(unknown);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (win::uncopied_view_error(probe) == ETIMEDOUT) {
                said->store(too_late);
                ::_exit(0);
            }
            said->store(in_time);
            return 0;
        }
        if (pid < 0) return pid;
        while (said->load() == unknown) ::usleep(1000);
        if (said->load() == in_time) return pid;
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace native_test
