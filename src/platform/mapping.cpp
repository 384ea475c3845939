// Named file mappings on POSIX shared memory.
//
// Choices where Windows leaves room or has no POSIX counterpart:
//   - a NULL or empty name makes an anonymous object (memfd) that only its handles reach;
//   - only paging-file mappings exist: any file handle but INVALID_HANDLE_VALUE is refused;
//   - opening an existing object through CreateFileMappingW ignores the requested size;
//   - view offsets are multiples of the page size; a view reaching past the object is refused
//     with ERROR_INVALID_PARAMETER.
#include "platform/internal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace win {
namespace detail {

namespace {

bool plain_unit(WCHAR u) {
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.' ||
           u == u'_' || u == u'-';
}

// Records an object this process now holds, taking over fd (closed if that fails).
Section *add_section(Registry &r, const std::string &name, int fd, bool writable) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        fail(errno);
        ::close(fd);
        return nullptr;
    }
    auto *s = new Section;
    s->name = name;
    s->fd = fd;
    s->fd_writable = writable;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = static_cast<uint64_t>(st.st_size);
    if (!name.empty()) r.sections.emplace(name, s);
    return s;
}

// The record of a named object this process already holds, or nullptr. A record counts only
// while the name still leads to its object; one whose name now leads elsewhere (removed, perhaps
// remade) is detached from the name.
Section *known_section(Registry &r, const std::string &name) {
    auto it = r.sections.find(name);
    if (it == r.sections.end()) return nullptr;
    Section *s = it->second;
    struct stat st{};
    if (::fstatat(shm_dir(), name.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s->dev &&
        st.st_ino == s->ino)
        return s;
    r.sections.erase(it);
    return nullptr;
}

// A new handle to the object, refused when it asks to write to an object this process could
// only open for reading.
HANDLE new_mapping_handle(Registry &r, Section *s, bool writable) {
    if (writable && !s->fd_writable) {
        r.release_if_unused(s);
        fail(EACCES);
        return nullptr;
    }
    auto o = std::make_unique<Object>(Kind::mapping);
    o->section = s;
    o->writable = writable;
    HANDLE h = r.add(std::move(o));
    ++s->handles;
    return h;
}

HANDLE create_anonymous(uint64_t size, bool writable) {
    int fd = ::memfd_create("vorda-mapping", MFD_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return nullptr;
    }
    if (int err = reserve(fd, size)) {
        ::close(fd);
        fail(err);
        return nullptr;
    }
    Registry &r = registry();
    std::lock_guard g(r.lock);
    Section *s = add_section(r, std::string(), fd, true);
    if (s == nullptr) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return new_mapping_handle(r, s, writable);
}

// The record of the object behind fd, which this call opened or made under the name without the
// lock; the caller holds the lock now. Another thread may have recorded the same name meanwhile:
// its record is used then, and keeps the maker's descriptor when fd is that.
Section *record(Registry &r, const std::string &name, int fd, bool writable, bool made) {
    Section *s = known_section(r, name);
    if (s == nullptr) return add_section(r, name, fd, writable);
    struct stat st{};
    if (made && ::fstat(fd, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino) {
        ::close(s->fd);
        s->fd = fd;
        s->fd_writable = true;
    } else {
        ::close(fd);
    }
    return s;
}

// A new object under the name, or the existing one (whose size is then the one it has): its held
// descriptor, or -1 with the errno in err. Runs without the lock, since opening may wait.
int open_or_make(const std::string &name, uint64_t size, bool &made, bool &writable, int &err) {
    const char *file_name = name.c_str() + 1;
    // Another process may make or remove the name between our open and our link; a few rounds
    // settle it.
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st{};
        int held = open_held(file_name, writable, st, err);
        if (held >= 0) {
            if (fd >= 0) ::close(fd);
            return held;
        }
        if (err != ENOENT) break;
        if (fd < 0 && (fd = make_held(size, err)) < 0) break;
        err = publish(fd, file_name);
        if (err == 0) {
            made = true;
            writable = true;
            return fd;
        }
        if (err != EEXIST) break;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// A handle to the named object: through the record this process has of it, else opened now, else
// (make_size non-zero) made now with that size, in which case made is set.
HANDLE named_mapping(const std::string &name, bool writable, uint64_t make_size, bool &made) {
    made = false;
    Registry &r = registry();
    {
        std::lock_guard g(r.lock);
        if (Section *s = known_section(r, name)) return new_mapping_handle(r, s, writable);
    }
    bool fd_writable = false;
    int err = 0;
    struct stat st{};
    int fd = make_size != 0 ? open_or_make(name, make_size, made, fd_writable, err)
                            : open_held(name.c_str() + 1, fd_writable, st, err);
    if (fd < 0) {
        fail(err);
        return nullptr;
    }
    std::lock_guard g(r.lock);
    Section *s = record(r, name, fd, fd_writable, made);
    return s != nullptr ? new_mapping_handle(r, s, writable) : nullptr;
}

}  // namespace

bool posix_shm_name(LPCWSTR kernel_name, char *out, size_t out_size) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (kernel_name == nullptr || out == nullptr || out_size == 0) return false;
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= out_size) return false;
        out[n++] = c;
        return true;
    };
    bool ok = put('/');
    for (const WCHAR *p = kernel_name; ok && *p != 0; ++p) {
        WCHAR u = *p;
        if (plain_unit(u)) {
            ok = put(static_cast<char>(u));
        } else if (u < 0x100) {
            ok = put('%') && put(hex[u >> 4]) && put(hex[u & 0xF]);
        } else {
            ok = put('%') && put('u') && put(hex[u >> 12]) && put(hex[(u >> 8) & 0xF]) &&
                 put(hex[(u >> 4) & 0xF]) && put(hex[u & 0xF]);
        }
    }
    out[ok ? n : 0] = '\0';
    return ok;
}

bool object_name(LPCWSTR kernel_name, std::string &out) {
    char buf[NAME_MAX + 2];  // "/", at most NAME_MAX bytes of file name, terminator
    if (!posix_shm_name(kernel_name, buf, sizeof buf)) {
        fail(ENAMETOOLONG);
        return false;
    }
    // shm_open refuses these file names; they stand for the directory itself.
    if (std::strcmp(buf, "/.") == 0 || std::strcmp(buf, "/..") == 0) {
        fail(EINVAL, ERROR_INVALID_NAME);
        return false;
    }
    out = buf;
    return true;
}

void close_mapping_handle(Registry &r, Object &object) {
    --object.section->handles;
    r.release_if_unused(object.section);
}

}  // namespace detail

using namespace detail;

bool shm_object_path(LPCWSTR kernel_name, char *out, size_t out_size) {
    static constexpr char dir[] = "/dev/shm";
    constexpr size_t dir_len = sizeof dir - 1;
    if (out == nullptr || out_size <= dir_len) return false;
    std::memcpy(out, dir, dir_len);
    if (posix_shm_name(kernel_name, out + dir_len, out_size - dir_len)) return true;
    out[0] = '\0';
    return false;
}

HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES *, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCWSTR name) {
    return guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        if (file != INVALID_HANDLE_VALUE) {
            fail(EBADF);
            return nullptr;
        }
        DWORD page = protect & 0xFF;  // the upper bits are section attributes, all accepted
        uint64_t size = (uint64_t{size_high} << 32) | size_low;
        if ((page != PAGE_READWRITE && page != PAGE_READONLY) || size == 0 ||
            size > static_cast<uint64_t>(INT64_MAX)) {
            fail(EINVAL);
            return nullptr;
        }
        bool writable = page == PAGE_READWRITE;
        if (name == nullptr || name[0] == 0) return create_anonymous(size, writable);
        std::string posix;
        if (!object_name(name, posix)) return nullptr;
        sweep(true);
        bool made = false;
        HANDLE h = named_mapping(posix, writable, size, made);
        if (h != nullptr) SetLastError(made ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        return h;
    });
}

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
    return guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        if (name == nullptr || name[0] == 0 || (access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
            fail(EINVAL);
            return nullptr;
        }
        std::string posix;
        if (!object_name(name, posix)) return nullptr;
        sweep(false);
        bool made = false;
        return named_mapping(posix, (access & FILE_MAP_WRITE) != 0, 0, made);
    });
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T length) {
    return guarded<LPVOID>(nullptr, [&]() -> LPVOID {
        Registry &r = registry();
        std::lock_guard g(r.lock);
        Object *o = r.find(mapping, Kind::mapping);
        if (o == nullptr) return nullptr;
        if ((access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
            fail(EINVAL);
            return nullptr;
        }
        bool write = (access & FILE_MAP_WRITE) != 0;
        Section *s = o->section;
        // An object inherited through fork is the parent's, not the child's to map.
        if ((write && !o->writable) || s->foreign) {
            fail(EACCES);
            return nullptr;
        }
        struct stat st{};
        if (::fstat(s->fd, &st) == 0)
            s->size = static_cast<uint64_t>(st.st_size);  // a creator elsewhere may size it late
        uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
        if (offset % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) != 0) {
            fail(EINVAL, ERROR_MAPPED_ALIGNMENT);
            return nullptr;
        }
        if (offset >= s->size || (length != 0 && length > s->size - offset)) {
            fail(EINVAL);
            return nullptr;
        }
        size_t bytes = length != 0 ? length : static_cast<size_t>(s->size - offset);
        void *base = ::mmap(nullptr, bytes, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, s->fd,
                            static_cast<off_t>(offset));
        if (base == MAP_FAILED) {
            fail(errno);
            return nullptr;
        }
        r.views.emplace(reinterpret_cast<uintptr_t>(base), View{s, bytes, offset, write});
        ++s->views;
        return base;
    });
}

BOOL UnmapViewOfFile(LPCVOID base) {
    return guarded(FALSE, [&]() -> BOOL {
        Registry &r = registry();
        std::lock_guard g(r.lock);
        auto it = r.views.find(reinterpret_cast<uintptr_t>(base));
        if (it == r.views.end()) {
            fail(EINVAL, ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        View v = it->second;
        ::munmap(const_cast<void *>(base), v.length);
        r.views.erase(it);
        --v.section->views;
        r.release_if_unused(v.section);
        return TRUE;
    });
}

}  // namespace win
