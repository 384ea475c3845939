// The process scan: snapshots, OpenProcess and GetExitCodeProcess.
#include "helpers.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace win;
using platform_test::Child;
using platform_test::widen;

namespace {

// pid -> entry of every process in a fresh snapshot.
std::map<DWORD, PROCESSENTRY32W> snapshot() {
    std::map<DWORD, PROCESSENTRY32W> out;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(s, INVALID_HANDLE_VALUE);
    if (s == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(s, &e); ok; ok = Process32NextW(s, &e)) out[e.th32ProcessID] = e;
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(CloseHandle(s));
    return out;
}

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

TEST(ProcessSnapshot, ListsThisProcessAndItsParent) {
    auto all = snapshot();
    DWORD self = GetCurrentProcessId();
    ASSERT_EQ(all.count(self), 1u);
    EXPECT_EQ(all.count(static_cast<DWORD>(::getppid())), 1u);
    const PROCESSENTRY32W &me = all[self];
    EXPECT_EQ(me.dwSize, sizeof(PROCESSENTRY32W));
    EXPECT_EQ(me.th32ParentProcessID, static_cast<DWORD>(::getppid()));
    EXPECT_GE(me.cntThreads, 1u);
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(std::u16string(me.szExeFile), widen(name));
    EXPECT_EQ(self, static_cast<DWORD>(_getpid()));
}

TEST(ProcessSnapshot, LeavesOutEndedChildren) {
    Child zombie = waiting_child(0);
    Child reaped = waiting_child(0);
    ASSERT_TRUE(zombie.wait_ready());
    ASSERT_TRUE(reaped.wait_ready());
    auto before = snapshot();
    EXPECT_EQ(before.count(static_cast<DWORD>(zombie.pid())), 1u);
    EXPECT_EQ(before.count(static_cast<DWORD>(reaped.pid())), 1u);
    zombie.go();
    zombie.wait_exited();
    reaped.kill_and_reap();
    auto after = snapshot();
    EXPECT_EQ(after.count(static_cast<DWORD>(zombie.pid())), 0u);
    EXPECT_EQ(after.count(static_cast<DWORD>(reaped.pid())), 0u);
    zombie.reap();
}

TEST(ProcessSnapshot, EntryRulesAndRestart) {
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e - 1;
    errno = 9;
    EXPECT_FALSE(Process32FirstW(s, &e));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_FALSE(Process32FirstW(s, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    e.dwSize = sizeof e;
    ASSERT_TRUE(Process32FirstW(s, &e));
    DWORD first = e.th32ProcessID;
    while (Process32NextW(s, &e)) {
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_FALSE(Process32NextW(s, &e));
    ASSERT_TRUE(Process32FirstW(s, &e));
    EXPECT_EQ(e.th32ProcessID, first);
    EXPECT_TRUE(CloseHandle(s));
    EXPECT_FALSE(Process32NextW(s, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(errno, 9);
}

TEST(OpenProcess, ThisProcessIsStillActive) {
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
