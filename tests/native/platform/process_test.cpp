// Process handles: OpenProcess and GetExitCodeProcess.
#include "helpers.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace win;
using platform_test::Child;

namespace {

// A child that waits for the parent's word, then exits with the given code.
Child waiting_child(int code) {
    return Child([code](Child &self) {
        self.ready();
        self.wait_go();
        return code;
    });
}

DWORD exit_code(HANDLE process) {
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

TEST(OpenProcess, ThisProcessIsStillActive) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(_getpid(), ::getpid());
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(exit_code(h), STILL_ACTIVE);
    EXPECT_TRUE(CloseHandle(h));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A handle opened while a child lived follows it through its end: still active, then its exit
// status while it is a zombie, then some other code once it is reaped. Opening fails after the end.
TEST(OpenProcess, ChildThatEnds) {
    struct Case {
        const char *what;
        bool killed;
        DWORD zombie_code;
    } cases[] = {{"exits with 3", false, 3}, {"killed", true, 128 + SIGKILL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Child child = waiting_child(3);
        ASSERT_TRUE(child.wait_ready());
        DWORD pid = static_cast<DWORD>(child.pid());
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(exit_code(h), STILL_ACTIVE);
        if (c.killed)
            ::kill(child.pid(), SIGKILL);
        else
            child.go();
        child.wait_exited();
        EXPECT_EQ(exit_code(h), c.zombie_code);
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid), nullptr);
        child.reap();
        EXPECT_NE(exit_code(h), STILL_ACTIVE);
        errno = 17;
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(errno, 17);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(OpenProcess, RefusesIdsThatNameNoProcess) {
    // A live thread other than the main one has an id under /proc but is no process.
    std::atomic<pid_t> thread_id{0};
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop) std::this_thread::yield();
    });
    while (thread_id == 0) std::this_thread::yield();
    const DWORD ids[] = {0, static_cast<DWORD>(thread_id.load()), 0x80000000u, 0xFFFFFFFFu};
    for (DWORD id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    stop = true;
    runner.join();
}

}  // namespace
