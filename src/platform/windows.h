// The Windows kernel-object calls this package was designed around, implemented on POSIX.
//
// Only what the allocators rely on is here, under the Windows names and with the Windows semantics
// they need:
//
//   named file mappings   CreateFileMappingW, OpenFileMappingW, MapViewOfFile, UnmapViewOfFile,
//                         CloseHandle; backed by POSIX shared memory (shm_open), see the name map
//   named mutex           CreateMutexW (created and held; nothing here waits on it)
//   critical sections     CRITICAL_SECTION (40 bytes, recursive; platform/critical_section.h)
//   processes             OpenProcess, GetExitCodeProcess (STILL_ACTIVE while alive), read from /proc
//   misc                  GetCurrentProcessId, GetLastError, SetLastError, _getpid
//
// Kernel names are strings of 16-bit units (WCHAR is char16_t, not wchar_t, which is 32-bit here).
//
// Name map. A kernel name K (at most 255 units) becomes the POSIX shared-memory name "/" + E(K),
// where E writes each unit u as itself when u is an ASCII letter, digit, '.', '_' or '-', as "%XX"
// (two upper-case hex digits) when u < 0x100, and as "%uXXXX" otherwise. E is injective, so
// distinct kernel names never share an object. Example: Global\c_vorda_shm_ac_1a2b is the POSIX
// object /Global%5Cc_vorda_shm_ac_1a2b, which Python opens with
// multiprocessing.shared_memory.SharedMemory(name="Global%5Cc_vorda_shm_ac_1a2b").
//
// Lifetime. A named mapping exists while some live process holds a handle or a view of it through
// this layer, and disappears with the last of them, whatever ended the holder: exit, crash or
// kill (each hold is a shared flock on a descriptor, which the kernel drops with the process).
// What a killed process leaves is removed by the next process that finds it held by nobody: an
// open by name of such an object fails with ERROR_FILE_NOT_FOUND, and the layer sweeps the names
// of the "Global\" namespace at its first use in each process (a forked child too) and again
// when the process makes an object a second or more after its last sweep. Only objects that the
// layer made carry its mark; any other object, whoever holds it, is never removed. The sweep and
// the listings read a bounded number of names per call (the rest at the next call) and never run
// on a thread that holds the Python interpreter's lock (the sweep goes to a thread of the layer's
// own then, and the listing lists nothing). Only regular files of
// this user are used; anything else under a name is refused with ERROR_ACCESS_DENIED and never
// blocks. No call waits on another process: a name that somebody keeps locked exclusively fails
// with ERROR_SHARING_VIOLATION after a few tens of milliseconds. A new object's memory is taken
// when it is made, so touching it never faults; ERROR_NOT_ENOUGH_MEMORY (errno ENOSPC) when the
// shared-memory file system has no room for it.
// A forked child keeps what it inherited, named or not, as copies of its own where the views were,
// taken at the fork (the parent waits while the child copies, at most one second plus ten times
// the expected copy time: 10 ms per MiB of shared views and 2 ms per view): it never writes into its parent's
// objects, never sees what the parent writes later, and its release of them removes nothing. A
// view it cannot copy (no memory or descriptor, or the parent stopped waiting) keeps its place
// with no access (uncopied_view_error).
//
// Where POSIX offers no exact counterpart:
//   - a NULL or empty name in CreateFileMappingW makes an anonymous object; OpenFileMappingW
//     refuses it (ERROR_INVALID_PARAMETER);
//   - CreateMutexW reports ERROR_ALREADY_EXISTS only for a name this process already holds;
//   - the kernel names "." and ".." fail with ERROR_INVALID_NAME (they map to "/." and "/..").
// Every call leaves errno as it found it. A failure is reported through GetLastError, and
// last_errno gives the errno that says the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/critical_section.h"  // CRITICAL_SECTION and its calls, inline
#include "platform/export.h"

namespace win {

using BOOL = int;
using DWORD = uint32_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR *;
using LPVOID = void *;
using LPCVOID = const void *;
using HANDLE = void *;

struct SECURITY_ATTRIBUTES;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Page protection and view access.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Error codes reported through GetLastError.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

// Processes.
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD STILL_ACTIVE = 259;

// The calls below are what the layer's shared library exports (see platform/export.h); nothing
// else of it is visible outside. Each takes and returns plain data only and lets no exception out.
VORDA_PLATFORM_API_BEGIN

HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES *attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCWSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T length);
BOOL UnmapViewOfFile(LPCVOID base);
BOOL CloseHandle(HANDLE handle);

HANDLE CreateMutexW(SECURITY_ATTRIBUTES *attributes, BOOL initial_owner, LPCWSTR name);

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
BOOL GetExitCodeProcess(HANDLE process, DWORD *exit_code);

DWORD GetCurrentProcessId();
DWORD GetLastError();
void SetLastError(DWORD code);

int _getpid();

// Not a Windows call: the errno that says why the last failed call of this thread failed (the
// POSIX call's own when one failed underneath), 0 after SetLastError.
int last_errno();

// Not a Windows call: calls found(rest, context) for each regular file of the shared-memory
// directory whose kernel name starts with kernel_prefix; rest is what follows the prefix in the
// file name, as the name map writes it (ASCII letters, digits, '.', '_' and '-' stand for
// themselves). The names are only a listing: an object must still be opened, and may be gone by
// then. Each call reads a bounded number of the directory's entries, going on where the process's
// last listing stopped (after the end, from the top again), so a name may be found only by a later
// call; a thread that holds the Python interpreter's lock lists nothing.
void list_shm_objects(LPCWSTR kernel_prefix, void (*found)(const char *rest, void *context), void *context);

// Not a Windows call: a step of the sweep of what dead processes left (see Lifetime), as a call
// that makes an object (making) or opens one would take it, for a caller that lets other threads
// of the interpreter run meanwhile: a thread that holds the Python interpreter's lock hands the
// sweep to a thread of the layer's own, as the calls above do for it.
void sweep_shm_leftovers(BOOL making);

// Not a Windows call: copies the first length bytes of the named object into out by reading, not
// through a view, so that an object shrunk meanwhile gives a short count where a view would
// fault. The object is opened as OpenFileMappingW would, and refused (ERROR_INVALID_PARAMETER)
// when it is smaller than length, or (ERROR_FILE_NOT_FOUND) when no process keeps it. The bytes
// copied, or -1 with the last error set.
long long read_shm_object(LPCWSTR kernel_name, void *out, size_t length);

// Not a Windows call: whether the process that made the named object still has it: 1 when it
// does, 0 when only other processes keep the object, -1 with the last error set when it cannot be
// opened (ERROR_FILE_NOT_FOUND when it is gone, or when no process keeps it: then it is either
// garbage, removed now, or another program's). The maker's lock on the object decides, not a
// process id, so the answer holds across pid namespaces that share the shared-memory directory.
int shm_maker_holds(LPCWSTR kernel_name);
// Not a Windows call: the path of the named object's file, "/dev/shm" followed by its name map,
// into out (NUL-terminated), so that a message can name the file. false, out empty, when the
// name has no file name or out is too small.
bool shm_object_path(LPCWSTR kernel_name, char *out, size_t out_size);
// Not a Windows call: when address lies in a view that this process inherited through fork and
// did not copy, the errno that says why (ENOMEM or EMFILE: no memory or no descriptor for the
// copy; ETIMEDOUT: the parent stopped waiting first, so no copy would be the memory as it was at
// the fork); else 0. Such a view is not shared with anybody, and none of its memory can be read
// or written: what lies there must be refused, not touched.
int uncopied_view_error(LPCVOID address);
// EBADF there: a descriptor of the view's object was closed (perhaps reused) before the fork.
// Not a Windows call: set once this process holds any such view (only ever in a forked child).
// Until then uncopied_view_error is 0 for every address, which a caller on a hot path reads here
// without a call.
extern std::atomic<bool> any_view_uncopied;

// Not a Windows call: the package's list of every lock, once-guard and owner id that a fork must
// make right in the child. Each module enters its own when it loads; the layer's fork handlers
// then, in the order entered, take each `take`n lock before the fork and give it back after it in
// both processes (the locks held only for a moment, around no wait), and run each `reset` in the
// child (the locks that may be held across Python code or a wait: those another thread held are
// made free there, those of the forking thread stay its own). `hold` and `release` take and give
// back the state as its users do, from the calling thread: the tests fork while another thread
// holds each entry.
//
// What needs no entry, and why: the process id the layer keeps, which its own child handler sets
// anew; guards and caches kept in atomics with no lock (the interpreter probe, the /dev/shm
// descriptor, the records' heap of slotwell, the flat sets' seed), which a fork cannot leave
// half taken; the GIL-guarded caches of pyrt and the modules, which the interpreter's own fork
// handling makes right; the registry's and the sections' function-local statics, settled by the
// handlers' own first use before any fork; and the process ids in shared-memory names and in
// handles of other processes, which name an object or a process and own nothing.
struct ForkState {
    const char *name;
    void (*take)();
    void (*give_back)();
    void (*reset)();
    void (*hold)();
    void (*release)();
};
// Enters a state that lives as long as the process; one entered already is not entered again.
// A source compiled into several modules enters one state per module, each under the same name.
void enter_fork_state(const ForkState *state);
// The entries, in the order entered: the count, of which up to most are written to out.
size_t fork_states(const ForkState **out, size_t most);

VORDA_PLATFORM_API_END

}  // namespace win
