// Every text of module pagewarden: docstrings, exception messages and stderr notices. %U is the
// class name of the object at hand (its __name__, so a subclass shows its own).
#pragma once

namespace pagewarden_text {

inline constexpr char MODULE_DOC[] =
    "NT-native shared memory allocator (Windows-only).\n\n"
    "Provides NtSharedMemoryAllocator - a crude, test-focused wrapper around\n"
    "pagewarden.  Uses Windows kernel objects (CreateFileMappingW,\n"
    "MapViewOfFile, named mutexes) instead of POSIX SHM.\n";

inline constexpr char CLASS_DOC[] =
    "NtSharedMemoryAllocator(size_t region_size=AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE, "
    "str shm_prefix=None)\n\n"
    "Windows-native shared memory allocator.\n\n"
    "Mirrors the POSIX SharedMemoryAllocator API but uses NT kernel objects:\n"
    "- CreateFileMappingW for named shared memory\n"
    "- MapViewOfFile / UnmapViewOfFile for mapping\n"
    "- CreateMutexW for inter-process synchronization";

inline constexpr char CALLOC_DOC[] =
    "NtSharedMemoryAllocator.calloc(self, size_t size, bool with_lock=True)\n\n"
    "Allocate zeroed memory.  Returns a read-write memoryview of ``size`` bytes.";
inline constexpr char REQUEST_DOC[] =
    "NtSharedMemoryAllocator.request(self, size_t size, bool scan_all_pages=True, "
    "bool with_lock=True)\n\n"
    "Allocate memory (reuses freed blocks).  Returns a read-write memoryview.";
inline constexpr char FREE_DOC[] =
    "NtSharedMemoryAllocator.free(self, buffer, bool with_lock=True) -> void\n\n"
    "Return a previously allocated buffer to the free list.";
inline constexpr char RECLAIM_DOC[] =
    "NtSharedMemoryAllocator.reclaim(self, bool with_lock=True) -> void\n\n"
    "Run best-effort reclaim of freed blocks across all pages.";
inline constexpr char EXTEND_DOC[] =
    "NtSharedMemoryAllocator.extend(self, size_t capacity=0, bool with_lock=True)\n\n"
    "Manually extend the allocator with a new page.";
inline constexpr char DANGLING_DOC[] =
    "NtSharedMemoryAllocator.dangling(self, str shm_prefix=None)\n\n"
    "List allocator SHM objects whose creating process is dead.";
inline constexpr char CLEANUP_DANGLING_DOC[] =
    "NtSharedMemoryAllocator.cleanup_dangling(self, str shm_prefix=None)\n\n"
    "Unlink all dangling allocator/page SHM objects.";
inline constexpr char NAME_DOC[] = "NtSharedMemoryAllocator.name: str";
inline constexpr char SHM_PREFIX_DOC[] = "NtSharedMemoryAllocator.shm_prefix: str";

inline constexpr char UNINITIALIZED[] = "Uninitialized <%U>";
inline constexpr char INIT_FAILED[] = "Initialize NT SHM allocator failed";
inline constexpr char CALLOC_FAILED[] = "<%U> failed to calloc %zu bytes";
inline constexpr char REQUEST_FAILED[] = "<%U> failed to request %zu bytes";
inline constexpr char EXTEND_FAILED[] = "<%U> failed to extend new page";
inline constexpr char PICKLING_REFUSED[] = "self.ctx cannot be converted to a Python object for pickling";
inline constexpr char DELETE_REFUSED[] = "__del__";
inline constexpr char REPR[] = "<%U(name=%U, pid=%U)>";
inline constexpr char REPR_UNINITIALIZED[] = "<%U(uninitialized)>";
// %s: why the forked child could not copy the root ("out of memory at the fork", ...).
inline constexpr char ROOT_NOT_COPIED[] =
    "<%U> lies in shared memory that this process inherited through fork and could not copy (%s): "
    "it cannot be used here";
// %U: the failure's own message.
inline constexpr char NAME_BUSY[] = "the name is busy (another process keeps it locked)";
// INIT_FAILED's note: the errno's text and the file of the root it made (%s %s), then what to do.
inline constexpr char INIT_FAILED_NOTE[] = "%s: %s%s";
inline constexpr char INIT_NAME_HELD[] =
    " (its name is held by a live process: another NtSharedMemoryAllocator of this process with the "
    "same shm_prefix, which a second one cannot share, so use that one or pass another shm_prefix; "
    "or a process of another pid namespace with this pid)";
inline constexpr char INIT_NAME_REFUSED[] =
    " (the name holds an object that this user may not use: another user's, or no regular file; "
    "pass another shm_prefix, or start the process again to have another pid in the name)";
inline constexpr char INIT_NO_ROOM[] = " (/dev/shm has no room for the root: free some there)";
inline constexpr char INIT_NO_DESCRIPTOR[] = " (no descriptor left: close some, or raise ulimit -n)";
// %s the errno's text, %zu the prefix's length.
inline constexpr char INIT_PREFIX_TOO_LONG[] =
    "%s: the shm_prefix has %zu bytes, and at most %zu fit (AP_SHM_PREFIX_MAX counts the terminating "
    "NUL): pass a shorter one";

// A second context would leave the first one's root mapped with nobody to release it, and
// releasing the first would cut the pages from under its live views.
inline constexpr char ALREADY_INITIALIZED[] = "<%U> is already initialized";
// free reads the header before a payload only for blocks this object handed out.
inline constexpr char NOT_A_LIVE_BLOCK[] =
    "<%U> cannot free a buffer that is not the start of a live block of this allocator";
// A prefix is a C string: a NUL inside would cut every object name short.
inline constexpr char EMBEDDED_NUL[] = "embedded null character";
inline constexpr char OVERRIDE_NOT_DICT[] = "%U.extend() must return a dict, not %.200s";

// The buffer conversion of free: one dimension of unsigned bytes, C-contiguous.
inline constexpr char BUFFER_DIMENSIONS[] = "Buffer has wrong number of dimensions (expected 1, got %d)";
inline constexpr char BUFFER_DTYPE[] = "Buffer dtype mismatch, expected 'unsigned char' but got '%s'";
inline constexpr char BUFFER_NOT_CONTIGUOUS[] = "Buffer not C contiguous.";
inline constexpr char BUFFER_EMPTY[] = "Out of bounds on buffer access (axis %d)";

inline constexpr char DANGLING_NOTICE[] = "[AP] [STALE_SHM] map dangling allocator %s (pid %lu, dead)\n";

}  // namespace pagewarden_text
