// Critical sections and named mutexes.
#include "helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

using namespace win;
using platform_test::ShmName;
using platform_test::widen;

namespace {

// A thread that enters cs, notes that it got in, and leaves.
std::thread enterer(CRITICAL_SECTION *cs, std::atomic<bool> &got_in) {
    return std::thread([cs, &got_in] {
        EnterCriticalSection(cs);
        got_in = true;
        LeaveCriticalSection(cs);
    });
}

// The allocators keep their critical section inside a shared mapping; test it there.
class CriticalSectionInMapping : public testing::Test {
  protected:
    void SetUp() override {
        mapping_ =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 66536, name_.kernel());
        ASSERT_NE(mapping_, nullptr);
        view_ =
            static_cast<unsigned char *>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view_, nullptr);
        cs_ = reinterpret_cast<CRITICAL_SECTION *>(view_ + 66496);
        InitializeCriticalSection(cs_);
    }
    void TearDown() override {
        DeleteCriticalSection(cs_);
        UnmapViewOfFile(view_);
        CloseHandle(mapping_);
    }

    ShmName name_{"cs"};
    HANDLE mapping_ = nullptr;
    unsigned char *view_ = nullptr;
    CRITICAL_SECTION *cs_ = nullptr;
};

TEST_F(CriticalSectionInMapping, SerialisesTwoThreads) {
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 200000; ++i) {
            EnterCriticalSection(cs_);
            counter = counter + 1;
            LeaveCriticalSection(cs_);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 400000);
}

// Entered twice, the section stays held until it is left twice.
TEST_F(CriticalSectionInMapping, IsRecursive) {
    int written = 0;
    int seen = -1;
    errno = 31;
    EnterCriticalSection(cs_);
    EnterCriticalSection(cs_);
    LeaveCriticalSection(cs_);
    std::thread other([&] {
        EnterCriticalSection(cs_);
        seen = written;
        LeaveCriticalSection(cs_);
    });
    // Gives the other thread every chance to get in if one Leave had released the section.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = 1;
    LeaveCriticalSection(cs_);
    other.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(errno, 31);
}

// A fork while another thread holds a critical section, or while the forking thread holds one
// itself: the child can still enter and leave it (the first is freed for it, the second stays
// the forking thread's to leave), and a section held in the shared mapping is the child's copy.
TEST_F(CriticalSectionInMapping, ForkedChildIsNotDeadlockedByHeldSections) {
    CRITICAL_SECTION own;
    InitializeCriticalSection(&own);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        EnterCriticalSection(cs_);
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LeaveCriticalSection(cs_);
    });
    while (!held) std::this_thread::yield();
    EnterCriticalSection(&own);
    platform_test::Child child(cs_, [&](platform_test::Child &) {
        ::alarm(10);  // a deadlock ends the child by SIGALRM instead of hanging the test
        LeaveCriticalSection(&own);
        EnterCriticalSection(&own);
        LeaveCriticalSection(&own);
        EnterCriticalSection(cs_);
        EnterCriticalSection(cs_);
        LeaveCriticalSection(cs_);
        LeaveCriticalSection(cs_);
        return 0;
    });
    int status = child.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    LeaveCriticalSection(&own);
    done = true;
    holder.join();
    DeleteCriticalSection(&own);
}

// The forking thread enters a section of the shared mapping the moment fork returns in the
// parent; the child, which never entered it, must find it free in its own copy, whatever the
// parent did after the fork. Many more views make the child's handling of its inheritance last
// long enough for the parent to get there first.
TEST_F(CriticalSectionInMapping, ChildGetsSectionsTheParentEntersAfterTheFork) {
    std::thread other([] {});  // more than one thread: entries take the atomic path
    std::vector<void *> views;
    for (int i = 0; i < 1000; ++i) views.push_back(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
    constexpr int too_late = 75;  // load kept the child past its parent's wait: the round again
    for (int round = 0; round < 20; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (win::uncopied_view_error(cs_) == ETIMEDOUT) ::_exit(too_late);
            ::alarm(5);
            EnterCriticalSection(cs_);
            LeaveCriticalSection(cs_);
            std::thread([this] {  // after the leave, the section is free for anybody
                EnterCriticalSection(cs_);
                LeaveCriticalSection(cs_);
            })
                .join();
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        EnterCriticalSection(cs_);
        int status = 0;
        ::waitpid(pid, &status, 0);
        LeaveCriticalSection(cs_);
        if (WIFEXITED(status) && WEXITSTATUS(status) == too_late) {
            --round;
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << status;
    }
    for (void *v : views) UnmapViewOfFile(v);
    other.join();
}

// Entries are counted without wrapping: a section entered 2^32 + 1 times stays held after one
// leave. (The count is set near 2^32 rather than reached by entering.)
TEST_F(CriticalSectionInMapping, EntriesPast2To32StillHold) {
    EnterCriticalSection(cs_);
    cs_detail::state_of(cs_)->recursion = 0xFFFFFFFFu;
    EnterCriticalSection(cs_);
    EnterCriticalSection(cs_);
    LeaveCriticalSection(cs_);
    std::atomic<bool> got_in{false};
    std::thread other = enterer(cs_, got_in);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got_in);
    cs_detail::state_of(cs_)->recursion = 1;
    LeaveCriticalSection(cs_);
    other.join();
    EXPECT_TRUE(got_in);
}

// A thread that ends while it holds a section leaves it held: a later thread, which may well get
// the same thread block and stack from the thread library, is not taken for its owner.
TEST(CriticalSection, AThreadThatEndsHoldingASectionPassesItToNoOne) {
    auto *cs = new CRITICAL_SECTION;  // left held for good: never freed
    InitializeCriticalSection(cs);
    std::thread([cs] { EnterCriticalSection(cs); }).join();
    auto *got_in = new std::atomic<bool>{false};
    enterer(cs, *got_in).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got_in->load());
}

// The process's first contended entry registers for process-wide barriers; a fork meanwhile must
// leave the child nothing half done. Each round is a fresh process (the registration happens once
// per process), forking while two of its threads meet on a section for the first time; each child
// then meets a thread of its own on a section.
TEST(CriticalSection, DISABLED_ForkDuringFirstContention) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    std::atomic<bool> go{false};
    auto contend = [&] {
        while (!go) {
        }
        for (int i = 0; i < 2000; ++i) {
            EnterCriticalSection(&cs);
            LeaveCriticalSection(&cs);
        }
    };
    std::thread a(contend), b(contend);
    go = true;
    int hung = 0;
    for (int i = 0; i < 10; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(3);
            CRITICAL_SECTION mine;
            InitializeCriticalSection(&mine);
            EnterCriticalSection(&mine);
            std::thread t([&] {
                EnterCriticalSection(&mine);
                LeaveCriticalSection(&mine);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            LeaveCriticalSection(&mine);
            t.join();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
    }
    a.join();
    b.join();
    ::_exit(hung == 0 ? 0 : 1);
}

TEST(CriticalSection, ForkDuringFirstContentionLeavesNoChildHung) {
    for (int round = 0; round < 15; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(::open("/dev/null", O_WRONLY), 1);
            ::execl("/proc/self/exe", "platform_test", "--gtest_also_run_disabled_tests",
                    "--gtest_filter=CriticalSection.DISABLED_ForkDuringFirstContention", nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << status;
    }
}

// Only the owner leaves: another thread's leave neither frees the section nor counts against
// the owner's entries.
TEST_F(CriticalSectionInMapping, ForeignLeaveChangesNothing) {
    EnterCriticalSection(cs_);
    std::atomic<bool> got_in{false};
    std::thread stranger([&] { LeaveCriticalSection(cs_); });
    stranger.join();
    std::thread other = enterer(cs_, got_in);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got_in);
    LeaveCriticalSection(cs_);
    other.join();
    EXPECT_TRUE(got_in);
}

// Threads that park on a held section are all woken in turn, each entering once.
TEST_F(CriticalSectionInMapping, ParkedThreadsAllGetIn) {
    std::atomic<int> entered{0};
    EnterCriticalSection(cs_);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            EnterCriticalSection(cs_);
            entered.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            LeaveCriticalSection(cs_);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // long past the spinning
    EXPECT_EQ(entered.load(), 0);
    LeaveCriticalSection(cs_);
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(entered.load(), 4);
}

TEST(NamedMutex, SecondCreateOfAHeldNameReportsAlreadyExists) {
    ShmName name("mutex");
    HANDLE a = CreateMutexW(nullptr, FALSE, name.kernel());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateMutexW(nullptr, FALSE, name.kernel());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(a));
    HANDLE c = CreateMutexW(nullptr, TRUE, name.kernel());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // b still holds the name
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_TRUE(CloseHandle(c));
    HANDLE d = CreateMutexW(nullptr, FALSE, name.kernel());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A mutex is not a mapping, and makes no shared-memory object.
    EXPECT_EQ(MapViewOfFile(d, FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(name.file_exists());
    EXPECT_TRUE(CloseHandle(d));
    EXPECT_FALSE(CloseHandle(d));
}

TEST(NamedMutex, UnnamedAndTooLongNames) {
    HANDLE a = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE b = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(a);
    CloseHandle(b);
    std::u16string long_name(256, u'm');
    errno = 5;
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, long_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(errno, 5);
}

}  // namespace
