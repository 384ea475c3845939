// Named file mappings: create, open, views, errors, lifetime across processes.
#include "helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace win;
using platform_test::Child;
using platform_test::ShmName;
using platform_test::widen;

namespace {

constexpr DWORD kRW = FILE_MAP_READ | FILE_MAP_WRITE;
constexpr int kSentinelErrno = 4242;

HANDLE create(const ShmName &name, DWORD size) {
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.kernel());
}

TEST(FileMapping, CreateWriteThenOpenByNameAndRead) {
    ShmName name("basic");
    errno = kSentinelErrno;
    SetLastError(77);
    HANDLE h = create(name, 8192);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(name.file_exists());
    auto *w = static_cast<unsigned char *>(MapViewOfFile(h, kRW, 0, 0, 8192));
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 8192; ++i) EXPECT_EQ(w[i], 0) << i;
    std::memcpy(w + 8000, "hello", 5);

    HANDLE r = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
    ASSERT_NE(r, nullptr);
    auto *v = static_cast<const char *>(MapViewOfFile(r, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v + 8000, "hello", 5), 0);
    // The length-0 view covered the whole object: one byte more is refused.
    EXPECT_EQ(MapViewOfFile(r, FILE_MAP_READ, 0, 0, 8193), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_TRUE(UnmapViewOfFile(w));
    EXPECT_TRUE(CloseHandle(r));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(errno, kSentinelErrno);
}

TEST(FileMapping, SecondCreateInSameProcessSharesTheObject) {
    ShmName name("twice");
    HANDLE a = create(name, 4096);
    ASSERT_NE(a, nullptr);
    HANDLE b = create(name, 65536);  // the size of an existing object is not changed
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    auto *va = static_cast<char *>(MapViewOfFile(a, kRW, 0, 0, 0));
    auto *vb = static_cast<char *>(MapViewOfFile(b, kRW, 0, 0, 0));
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    va[100] = 'x';
    EXPECT_EQ(vb[100], 'x');
    EXPECT_EQ(MapViewOfFile(b, kRW, 0, 0, 8192), nullptr);
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_FALSE(name.file_exists());
}

TEST(FileMapping, AnonymousObjectsAreDistinct) {
    HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto *va = static_cast<char *>(MapViewOfFile(a, kRW, 0, 0, 0));
    auto *vb = static_cast<char *>(MapViewOfFile(b, kRW, 0, 0, 0));
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    va[0] = 'a';
    EXPECT_EQ(vb[0], 0);
    EXPECT_TRUE(UnmapViewOfFile(va));
    EXPECT_TRUE(UnmapViewOfFile(vb));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

TEST(FileMapping, ViewsAtAnOffsetAndAccessRules) {
    ShmName name("views");
    long page = ::sysconf(_SC_PAGESIZE);
    HANDLE h = create(name, static_cast<DWORD>(4 * page));
    ASSERT_NE(h, nullptr);
    auto *whole = static_cast<char *>(MapViewOfFile(h, kRW, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    whole[2 * page] = 'q';
    auto *part = static_cast<char *>(MapViewOfFile(h, kRW, 0, static_cast<DWORD>(2 * page), 0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part[0], 'q');
    EXPECT_NE(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, static_cast<DWORD>(3 * page), page), nullptr);

    struct Case {
        const char *what;
        DWORD access;
        uint64_t offset;
        size_t length;
        DWORD error;
    } cases[] = {
        {"unaligned offset", kRW, 100, 0, ERROR_MAPPED_ALIGNMENT},
        {"offset at the end", kRW, uint64_t(4 * page), 0, ERROR_INVALID_PARAMETER},
        {"past the end", kRW, uint64_t(3 * page), size_t(page) + 1, ERROR_INVALID_PARAMETER},
        {"offset beyond 4 GiB", kRW, uint64_t{1} << 32, 0, ERROR_INVALID_PARAMETER},
        {"no access", 0, 0, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = kSentinelErrno;
        EXPECT_EQ(MapViewOfFile(h, c.access, DWORD(c.offset >> 32), DWORD(c.offset), c.length), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(errno, kSentinelErrno);
    }

    // Only the base address of a view unmaps it.
    EXPECT_FALSE(UnmapViewOfFile(whole + page));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(whole[2 * page], 'q');
    EXPECT_TRUE(UnmapViewOfFile(part));
    EXPECT_FALSE(UnmapViewOfFile(part));

    HANDLE ro = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(MapViewOfFile(ro, kRW, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(last_errno(), EACCES);
    CloseHandle(ro);
    UnmapViewOfFile(whole);
    CloseHandle(h);
}

TEST(FileMapping, ReadOnlyPageProtectionRefusesWritableViews) {
    ShmName name("readonly");
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, name.kernel());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    void *v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(v, nullptr);
    UnmapViewOfFile(v);
    CloseHandle(h);
}

// Every failing call reports through GetLastError, with the errno that last_errno gives for it,
// and leaves errno as it was.
TEST(FileMapping, FailuresSetLastErrorAndKeepErrno) {
    ShmName missing("missing");
    std::u16string too_long = widen("Global\\") + std::u16string(300, u'x');
    int local = 0;
    auto create_fails = [](HANDLE file, DWORD protect, DWORD size, LPCWSTR name) {
        return CreateFileMappingW(file, nullptr, protect, 0, size, name) == nullptr;
    };
    const HANDLE none = INVALID_HANDLE_VALUE;
    struct Case {
        const char *what;
        std::function<bool()> fails;  // true when the call returned its failure value
        DWORD error;
        int err;
    } cases[] = {
        {"size 0", [&] { return create_fails(none, PAGE_READWRITE, 0, missing.kernel()); },
         ERROR_INVALID_PARAMETER, EINVAL},
        {"a file handle", [&] { return create_fails(nullptr, PAGE_READWRITE, 1, missing.kernel()); },
         ERROR_INVALID_HANDLE, EBADF},
        {"executable protection", [&] { return create_fails(none, 0x40, 1, missing.kernel()); },
         ERROR_INVALID_PARAMETER, EINVAL},
        {"create too long a name", [&] { return create_fails(none, PAGE_READWRITE, 1, too_long.c_str()); },
         ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {"create '.'", [&] { return create_fails(none, PAGE_READWRITE, 1, u"."); }, ERROR_INVALID_NAME,
         EINVAL},
        {"open a missing name",
         [&] { return OpenFileMappingW(FILE_MAP_READ, FALSE, missing.kernel()) == nullptr; },
         ERROR_FILE_NOT_FOUND, ENOENT},
        {"open without a name", [&] { return OpenFileMappingW(FILE_MAP_READ, FALSE, nullptr) == nullptr; },
         ERROR_INVALID_PARAMETER, EINVAL},
        {"open too long a name",
         [&] { return OpenFileMappingW(FILE_MAP_READ, FALSE, too_long.c_str()) == nullptr; },
         ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {"map a null handle", [&] { return MapViewOfFile(nullptr, kRW, 0, 0, 0) == nullptr; },
         ERROR_INVALID_HANDLE, EBADF},
        {"map a stray pointer", [&] { return MapViewOfFile(&local, kRW, 0, 0, 0) == nullptr; },
         ERROR_INVALID_HANDLE, EBADF},
        {"unmap a stray pointer", [&] { return !UnmapViewOfFile(&local); }, ERROR_INVALID_ADDRESS, EINVAL},
        {"close a null handle", [&] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE, EBADF},
        {"close INVALID_HANDLE_VALUE", [&] { return !CloseHandle(INVALID_HANDLE_VALUE); },
         ERROR_INVALID_HANDLE, EBADF},
        {"close a stray pointer", [&] { return !CloseHandle(&local); }, ERROR_INVALID_HANDLE, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        errno = kSentinelErrno;
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(last_errno(), c.err);
        EXPECT_EQ(errno, kSentinelErrno);
    }
    EXPECT_FALSE(missing.file_exists());
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(CloseHandle(nullptr), FALSE);
    DWORD seen_in_other = 1;
    int errno_in_other = 1;
    std::thread t([&] {
        seen_in_other = GetLastError();
        errno_in_other = last_errno();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    t.join();
    EXPECT_EQ(seen_in_other, ERROR_SUCCESS);
    EXPECT_EQ(errno_in_other, 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(last_errno(), EBADF);
    SetLastError(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(last_errno(), 0);
}

TEST(FileMapping, HandleClosedTwiceFailsTheSecondTime) {
    ShmName name("double_close");
    HANDLE h = create(name, 4096);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MapViewOfFile(h, kRW, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The creator's handles and views keep the object; the last of them removes it, in any order.
TEST(FileMappingLifetime, ObjectGoesWithTheCreatorsLastHandleAndView) {
    enum Step { close_created, close_opened, unmap };
    const std::vector<std::vector<Step>> orders = {
        {close_created, close_opened, unmap},
        {unmap, close_opened, close_created},
        {close_opened, unmap, close_created},
        {close_created, unmap, close_opened},
    };
    for (const auto &order : orders) {
        ShmName name("lifetime");
        HANDLE created = create(name, 4096);
        ASSERT_NE(created, nullptr);
        void *view = MapViewOfFile(created, kRW, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        HANDLE opened = OpenFileMappingW(kRW, FALSE, name.kernel());
        ASSERT_NE(opened, nullptr);
        for (size_t i = 0; i < order.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "order starting with " << order[0] << ", step " << i);
            switch (order[i]) {
                case close_created:
                    EXPECT_TRUE(CloseHandle(created));
                    break;
                case close_opened:
                    EXPECT_TRUE(CloseHandle(opened));
                    break;
                case unmap:
                    EXPECT_TRUE(UnmapViewOfFile(view));
                    break;
            }
            bool last = i + 1 == order.size();
            EXPECT_EQ(name.file_exists(), !last);
            HANDLE probe = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
            EXPECT_EQ(probe != nullptr, !last);
            if (probe != nullptr)
                CloseHandle(probe);
            else
                EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
    }
}

// A child creates an object and writes into it; the parent finds it by name, both through
// CreateFileMappingW (which reports ERROR_ALREADY_EXISTS) and OpenFileMappingW. When the child,
// the creator, lets go, the parent's views keep the object, name and all; it goes with them.
TEST(FileMappingAcrossProcesses, ChildCreatesParentReads) {
    ShmName name("child_made");
    Child child([&](Child &self) {
        HANDLE h = create(name, 4096);
        if (h == nullptr || GetLastError() != ERROR_SUCCESS) return 1;
        auto *v = static_cast<char *>(MapViewOfFile(h, kRW, 0, 0, 0));
        if (v == nullptr) return 2;
        std::memcpy(v, "from the child", 15);
        self.ready();
        if (!self.wait_go()) return 3;
        if (!UnmapViewOfFile(v) || !CloseHandle(h)) return 4;
        self.ready();
        self.wait_go();
        return 0;
    });
    ASSERT_TRUE(child.wait_ready());

    HANDLE again = create(name, 4096);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
    ASSERT_NE(opened, nullptr);
    auto *v1 = static_cast<const char *>(MapViewOfFile(again, kRW, 0, 0, 0));
    auto *v2 = static_cast<const char *>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v1, nullptr);
    ASSERT_NE(v2, nullptr);
    EXPECT_STREQ(v1, "from the child");
    EXPECT_STREQ(v2, "from the child");
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(opened));

    child.go();
    ASSERT_TRUE(child.wait_ready());
    EXPECT_TRUE(name.file_exists());
    HANDLE probe = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
    EXPECT_NE(probe, nullptr);
    EXPECT_TRUE(CloseHandle(probe));
    EXPECT_STREQ(v2, "from the child");
    EXPECT_TRUE(UnmapViewOfFile(v1));
    EXPECT_TRUE(name.file_exists());
    EXPECT_TRUE(UnmapViewOfFile(v2));
    EXPECT_FALSE(name.file_exists());
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    child.go();
    int status = child.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process that only opened an object neither keeps nor removes it.
TEST(FileMappingAcrossProcesses, ChildThatOpenedLeavesTheParentsObject) {
    ShmName name("parent_made");
    HANDLE h = create(name, 4096);
    ASSERT_NE(h, nullptr);
    auto *v = static_cast<char *>(MapViewOfFile(h, kRW, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    Child child([&](Child &) {
        HANDLE o = OpenFileMappingW(kRW, FALSE, name.kernel());
        if (o == nullptr) return 1;
        auto *cv = static_cast<char *>(MapViewOfFile(o, kRW, 0, 0, 0));
        if (cv == nullptr) return 2;
        std::memcpy(cv, "child wrote", 12);
        if (!UnmapViewOfFile(cv) || !CloseHandle(o)) return 3;
        return 0;
    });
    int status = child.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(name.file_exists());
    EXPECT_STREQ(v, "child wrote");
    UnmapViewOfFile(v);
    CloseHandle(h);
    EXPECT_FALSE(name.file_exists());
}

// A child inherits the parent's handles and views through fork. What it writes into an inherited
// view is its own copy; its exit and its own closing of the inherited handle and view remove
// nothing, and the parent's object goes with the parent's last hold as before.
TEST(FileMappingAcrossProcesses, ForkedChildKeepsPrivateCopiesOfInheritedObjects) {
    ShmName name("inherited");
    HANDLE h = create(name, 4096);
    ASSERT_NE(h, nullptr);
    auto *v = static_cast<char *>(MapViewOfFile(h, kRW, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    std::memcpy(v, "parent", 7);
    Child child([&](Child &) {
        if (std::strcmp(v, "parent") != 0) return 1;
        std::memcpy(v, "child", 6);  // must not reach the parent
        if (MapViewOfFile(h, kRW, 0, 0, 0) != nullptr || GetLastError() != ERROR_ACCESS_DENIED) return 2;
        if (!UnmapViewOfFile(v) || !CloseHandle(h)) return 3;
        std::exit(0);  // runs the exit-time release as a normal exit does
        return 0;
    });
    int status = child.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_STREQ(v, "parent");
    EXPECT_TRUE(name.file_exists());
    HANDLE o = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(CloseHandle(o));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(name.file_exists());  // the view still holds it
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_FALSE(name.file_exists());
}

// What a child reads of a view it inherited, named or anonymous, is the view as it was at the
// fork, however the parent writes it afterwards; what it writes stays its own.
TEST(FileMappingAcrossProcesses, ForkedChildSeesInheritedViewsAsTheyWereAtTheFork) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "anonymous");
        ShmName name("snapshot");
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20,
                                      named ? name.kernel() : nullptr);
        ASSERT_NE(h, nullptr);
        auto *v = static_cast<char *>(MapViewOfFile(h, kRW, 0, 0, 0));
        ASSERT_NE(v, nullptr);
        std::memcpy(v, "before", 7);
        std::memcpy(v + (1 << 19), "before", 7);
        Child child([&](Child &c) {
            c.ready();
            if (!c.wait_go()) return 1;
            if (std::strcmp(v, "before") != 0 || std::strcmp(v + (1 << 19), "before") != 0) return 2;
            std::memcpy(v, "child", 6);
            return 0;
        });
        ASSERT_TRUE(child.wait_ready());
        std::memcpy(v, "after", 6);
        std::memcpy(v + (1 << 19), "after", 6);
        child.go();
        int status = child.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_STREQ(v, "after");
        EXPECT_TRUE(UnmapViewOfFile(v));
        EXPECT_TRUE(CloseHandle(h));
    }
}

// A killed creator's object goes as one that exits normally does, unless another process still
// holds it: what the kill leaves in the directory is garbage, and the next open removes it.
TEST(FileMappingAcrossProcesses, KilledCreatorsObjectLivesOnlyWhileSomeoneHoldsIt) {
    struct Case {
        const char *label;
        bool killed;
        bool held_here;
    };
    for (const Case &c :
         {Case{"killed", true, false}, Case{"exited", false, false}, Case{"killed while held", true, true}}) {
        SCOPED_TRACE(c.label);
        ShmName name("ended");
        Child child([&](Child &self) {
            HANDLE h = create(name, 4096);
            auto *v = h != nullptr ? static_cast<char *>(MapViewOfFile(h, kRW, 0, 0, 0)) : nullptr;
            if (v == nullptr) return 1;
            std::memcpy(v, "kept", 5);
            self.ready();
            self.wait_go();
            std::exit(0);
            return 0;
        });
        ASSERT_TRUE(child.wait_ready());
        HANDLE held = c.held_here ? OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel()) : nullptr;
        EXPECT_EQ(held != nullptr, c.held_here);
        if (c.killed) {
            child.kill_and_reap();
        } else {
            child.go();
            int status = child.reap();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        HANDLE probe = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
        EXPECT_EQ(probe != nullptr, c.held_here);
        EXPECT_EQ(name.file_exists(), c.held_here);
        if (probe != nullptr) {
            auto *v = static_cast<const char *>(MapViewOfFile(probe, FILE_MAP_READ, 0, 0, 0));
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, "kept");
            EXPECT_TRUE(UnmapViewOfFile(v));
            EXPECT_TRUE(CloseHandle(probe));
        } else {
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
        if (held != nullptr) {
            EXPECT_TRUE(CloseHandle(held));
            EXPECT_FALSE(name.file_exists());  // the last holder took the name with it
        }
    }
}

// The maker's lock tells whether the process that made an object still has it, while others keep
// the object.
TEST(FileMappingAcrossProcesses, MakerLockSaysWhetherTheMakerStillHasTheObject) {
    for (bool maker_ends : {false, true}) {
        SCOPED_TRACE(maker_ends ? "maker ended" : "maker lives");
        ShmName name("maker");
        Child maker([&](Child &self) {
            HANDLE h = create(name, 4096);
            if (h == nullptr || MapViewOfFile(h, kRW, 0, 0, 0) == nullptr) return 1;
            self.ready();
            self.wait_go();
            return 0;
        });
        ASSERT_TRUE(maker.wait_ready());
        HANDLE held = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
        ASSERT_NE(held, nullptr);
        if (maker_ends) {
            maker.go();
            EXPECT_EQ(maker.reap(), 0);
        }
        EXPECT_EQ(shm_maker_holds(name.kernel()), maker_ends ? 0 : 1);
        EXPECT_TRUE(CloseHandle(held));
        if (maker_ends) {
            EXPECT_EQ(shm_maker_holds(name.kernel()), -1);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
    }
}

// An object made behind the layer's back with plain shm_open, held as the layer holds its own
// (a shared flock on a descriptor kept open): -1 when it cannot be made.
int held_outside(const ShmName &name) {
    int fd = ::shm_open(name.posix().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 && (::ftruncate(fd, 4096) != 0 || ::flock(fd, LOCK_SH) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A name that another process keeps locked exclusively (any process of this user can) is busy:
// opening or creating it fails after a moment instead of waiting for the lock.
// A description of its own of the object under name, locked exclusively: -1 when that fails. The
// object goes unlocked for a moment between its making and each lock, and another process's sweep
// may take it then (sweeps run at any time): it is made again until the name still names the
// object that holds the lock.
int locked_elsewhere(const ShmName &name) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = held_outside(name);
        int other = fd >= 0 ? ::shm_open(name.posix().c_str(), O_RDONLY, 0) : -1;
        if (fd >= 0) ::close(fd);
        if (other >= 0 && ::flock(other, LOCK_EX) == 0) {
            int now = ::shm_open(name.posix().c_str(), O_RDONLY, 0);
            struct stat locked = {}, named = {};
            const bool same = now >= 0 && ::fstat(other, &locked) == 0 && ::fstat(now, &named) == 0 &&
                              locked.st_ino == named.st_ino;
            if (now >= 0) ::close(now);
            if (same) return other;
        }
        if (other >= 0) ::close(other);
        ::shm_unlink(name.posix().c_str());
    }
    return -1;
}

TEST(FileMappingUntrusted, ANameLockedExclusivelyElsewhereIsBusy) {
    ShmName name("locked");
    int other = locked_elsewhere(name);
    ASSERT_GE(other, 0);
    ::alarm(20);  // the unbounded wait this guards against would otherwise hang the suite
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(last_errno(), EWOULDBLOCK);
    EXPECT_EQ(create(name, 4096), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ::alarm(0);
    ASSERT_EQ(::flock(other, LOCK_SH), 0);  // now held as the layer holds its objects
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    ::close(other);
}

// Objects made and removed behind the layer's back, by plain shm_open and shm_unlink, are seen at
// once.
TEST(FileMappingProbes, SeeChangesMadeOutsideTheLayer) {
    ShmName present("probe_present");
    ShmName later("probe_later");
    int fd_present = held_outside(present);
    ASSERT_GE(fd_present, 0);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, later.kernel()), nullptr);
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, present.kernel());
    EXPECT_NE(h, nullptr);
    CloseHandle(h);

    int fd_later = held_outside(later);
    ASSERT_GE(fd_later, 0);
    h = OpenFileMappingW(FILE_MAP_READ, FALSE, later.kernel());
    EXPECT_NE(h, nullptr);
    CloseHandle(h);

    ASSERT_EQ(::shm_unlink(present.posix().c_str()), 0);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, present.kernel()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ::close(fd_present);
    ::close(fd_later);
}

// Whatever else sits under a name in /dev/shm is refused at once, never waited on: a FIFO (whose
// read-only open would wait for a writer), a link, a file of another user. A held object reads
// by read_shm_object whole, and one smaller than asked for is refused.
TEST(FileMappingUntrusted, EntriesThatAreNotPlainObjectsOfThisUserAreRefused) {
    ShmName target("untrusted_target");
    const int held = held_outside(target);
    ASSERT_GE(held, 0);
    const std::string dir = "/dev/shm/";
    struct Case {
        const char *label;
        std::function<bool(const std::string &path)> plant;
    };
    const Case cases[] = {
        {"fifo", [](const std::string &path) { return ::mkfifo(path.c_str(), 0644) == 0; }},
        {"symlink",
         [&](const std::string &path) {
             return ::symlink((dir + target.posix().substr(1)).c_str(), path.c_str()) == 0;
         }},
        {"another user's file",
         [](const std::string &path) {
             int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
             bool ok = fd >= 0 && ::ftruncate(fd, 4096) == 0 && ::flock(fd, LOCK_SH) == 0 &&
                       (::geteuid() != 0 || ::fchown(fd, 65534, 65534) == 0);
             return ok;  // the descriptor stays open, holding the file, until the test ends
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ShmName name("untrusted");
        ASSERT_TRUE(c.plant(dir + name.posix().substr(1)));
        if (std::string(c.label) == "another user's file" && ::geteuid() != 0) {
            ::unlink((dir + name.posix().substr(1)).c_str());
            continue;  // only root can give a file away
        }
        // Past the probes' burst gap, so that the lookup sees the entry just planted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(create(name, 4096), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(last_errno(), std::string(c.label) == "symlink" ? ELOOP : EACCES);
        char buf[16];
        EXPECT_EQ(read_shm_object(name.kernel(), buf, sizeof buf), -1);
        ::unlink((dir + name.posix().substr(1)).c_str());
    }
    char buf[8192];
    EXPECT_EQ(read_shm_object(target.kernel(), buf, 4096), 4096);
    EXPECT_EQ(read_shm_object(target.kernel(), buf, 4097), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ::close(held);
}

// Threads creating, opening, mapping and closing objects at once must keep the registry whole.
TEST(FileMappingThreads, ConcurrentUseKeepsObjectsApart) {
    constexpr int threads = 8, rounds = 50;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; ++i) {
                ShmName name("threads");
                HANDLE h = create(name, 4096);
                auto *v = h != nullptr ? static_cast<int *>(MapViewOfFile(h, kRW, 0, 0, 0)) : nullptr;
                HANDLE o = OpenFileMappingW(FILE_MAP_READ, FALSE, name.kernel());
                auto *r =
                    o != nullptr ? static_cast<int *>(MapViewOfFile(o, FILE_MAP_READ, 0, 0, 0)) : nullptr;
                if (v == nullptr || r == nullptr) {
                    ++failures[t];
                    continue;
                }
                *v = t * 1000 + i;
                if (*r != t * 1000 + i) ++failures[t];
                CloseHandle(o);
                UnmapViewOfFile(r);
                CloseHandle(h);
                UnmapViewOfFile(v);
                if (name.file_exists()) ++failures[t];
            }
        });
    }
    for (auto &w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
