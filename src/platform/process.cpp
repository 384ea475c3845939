// Process handles, read from /proc.
//
// A zombie counts as exited: it cannot be opened, and a handle opened while it lived reports its
// exit status (128 + signal number when a signal ended it). A process already reaped, or whose id
// now belongs to a later process, reports 0: its status is gone.
#include "platform/internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win {
namespace detail {

namespace {

struct ProcStat {
    char state = 0;
    unsigned long long start_time = 0;
    int exit_code = 0;
};

// Reads /proc/<pid>/<file> whole (it is small) and terminates it; false when it cannot be read.
bool read_proc_file(DWORD pid, const char *file, char *buf, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/%s", pid, file);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = ::read(fd, buf, size - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    return true;
}

bool is_exited(char state) { return state == 'Z' || state == 'X'; }

bool read_stat(DWORD pid, ProcStat &out) {
    char buf[1024];
    if (!read_proc_file(pid, "stat", buf, sizeof buf)) return false;
    // The name is in parentheses and may itself hold any byte, ')' included.
    char *open = std::strchr(buf, '(');
    char *close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ') return false;
    // Fields from the third on, numbered as in proc(5).
    int field = 3;
    for (char *p = close + 2; *p != '\0' && field <= 52; ++field) {
        char *end = p;
        while (*end != ' ' && *end != '\n' && *end != '\0') ++end;
        if (field == 3)
            out.state = *p;
        else if (field == 22)
            out.start_time = std::strtoull(p, nullptr, 10);
        else if (field == 52)
            out.exit_code = static_cast<int>(std::strtol(p, nullptr, 10));
        p = *end == '\0' ? end : end + 1;
    }
    return field > 22;
}

// /proc/<tid> exists for every thread, but only a thread-group leader is a process.
bool is_process(DWORD pid) {
    char buf[4096];
    if (!read_proc_file(pid, "status", buf, sizeof buf)) return false;
    const char *tgid = std::strstr(buf, "\nTgid:");
    return tgid != nullptr && std::strtoul(tgid + 6, nullptr, 10) == pid;
}

DWORD exit_code_of(int status) {
    if (WIFSIGNALED(status)) return 128 + static_cast<DWORD>(WTERMSIG(status));
    return static_cast<DWORD>(WEXITSTATUS(status));
}

}  // namespace

}  // namespace detail

using namespace detail;

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
    return guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        ProcStat st;
        // The signal-0 probe turns away the many ids that name nothing before any file is read;
        // an id past INT_MAX would address a process group instead.
        bool alive = process_id != 0 && process_id <= INT_MAX &&
                     (::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM) &&
                     read_stat(process_id, st) && !is_exited(st.state) && is_process(process_id);
        if (!alive) {
            fail(EINVAL);
            return nullptr;
        }
        auto o = std::make_unique<Object>(Kind::process);
        o->pid = process_id;
        o->start_time = st.start_time;
        Registry &r = registry();
        std::lock_guard g(r.lock);
        return r.add(std::move(o));
    });
}

BOOL GetExitCodeProcess(HANDLE process, DWORD *exit_code) {
    return guarded(FALSE, [&]() -> BOOL {
        DWORD pid = 0;
        unsigned long long start_time = 0;
        {
            Registry &r = registry();
            std::lock_guard g(r.lock);
            Object *o = r.find(process, Kind::process);
            if (o == nullptr) return FALSE;
            pid = o->pid;
            start_time = o->start_time;
        }
        if (exit_code == nullptr) {
            fail(EINVAL);
            return FALSE;
        }
        if (pid == static_cast<DWORD>(::getpid())) {
            *exit_code = STILL_ACTIVE;
            return TRUE;
        }
        ProcStat st;
        if (!read_stat(pid, st) || st.start_time != start_time)
            *exit_code = 0;
        else if (is_exited(st.state))
            *exit_code = exit_code_of(st.exit_code);
        else
            *exit_code = STILL_ACTIVE;
        return TRUE;
    });
}

}  // namespace win
