// velmora.cli._signals: the part of a command's signal handling that works without Python
// (velmora.cli.signals is the rest, and says the rule).
//
// Routing. The kernel hands a signal sent to the process to any thread that does not block it:
// the main thread when it can take it, another one while the main thread blocks signals for a
// moment (as the interpreter does around the vfork of subprocess.run) or has one pending.
// Python's own low-level handler, run on that other thread, only marks the signal for the main
// thread; a main thread that meanwhile went on into a system call hears nothing of it until the
// call returns, which may be never. A command's handlers are therefore installed behind a
// low-level handler of this module: on the main thread it runs Python's; on any other, it sends
// the signal on to the main thread, whose system call it interrupts.
//
// The deadline. Python runs a handler only between two steps of the main thread, so a main
// thread held in a long compiled call, or blocked writing to a pipe that nobody reads, holds
// it. The handling in force (a policy that Python pushes) says which signal ends the process:
// the first signal of a kind, or only a later one. When such a signal reaches the main
// thread's low-level handler, the handler marks the process as ending and sets a kernel timer
// (the process keeps no thread of its own: a forking program would count it). Unless the
// process has ended by the policy's delay, the timer's signal does what can be done without
// Python: its handler removes the temporary files of the writes in progress and ends the log
// of the cell being built with the policy's note (both mirrored here by Python as they change,
// in memory that a signal handler may read), then ends the process with the policy's status.
//
// Forks. Once the process is ending, a process forked from it ends at once, as the group's
// signal would have ended it; velmora.cli.signals keeps the forking threads from getting
// that far.
#include "runtime/runtime.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using rt::Frame;

using LowLevelHandler = void (*)(int);

// ---- Routing -----------------------------------------------------------------------------

// Python's low-level handler of each routed signal, the process that routes them and its main
// thread. Written before the handler is installed and read by the handler: lock-free atomics.
std::array<std::atomic<LowLevelHandler>, NSIG> python_handlers{};
std::atomic<pid_t> routing_process{0};
std::atomic<pid_t> main_thread{0};

pid_t current_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- The handling in force -----------------------------------------------------------------

constexpr std::size_t kNoteSize = 160;
constexpr int kMaxDepth = 8;

// What each signal does under one handling: the number of signals (of any kind) that must have
// come, this one included, for it to end the process (0: it never does), the exit status and
// the log note it ends with, and how long Python has to end the process itself.
struct Policy {
    std::array<int, NSIG> threshold{};
    std::array<int, NSIG> status{};
    std::array<std::array<char, kNoteSize>, NSIG> note{};
    timespec delay{};
    std::atomic<int> received{0};
};

// The handlings in force, innermost last: a slot is filled before `depth` makes it current.
Policy policies[kMaxDepth];
std::atomic<int> depth{-1};

// ---- The ending --------------------------------------------------------------------------

// Set once the process is ending, by a signal's handler or by Python; the status and the
// signal (0: none) that end it, for a process forked meanwhile.
std::atomic<bool> ending{false};
std::atomic<int> ending_status{0};
std::atomic<int> ending_signal{0};

// Whether a signal has set the deadline, which then ends the process with `ending_status` and
// `deadline_note`. Its timer is made in the process `timer_process`.
std::atomic<bool> armed{false};
std::array<char, kNoteSize> deadline_note{};
timer_t deadline_timer{};
pid_t timer_process = 0;

// Whether the note that ends the cut cell's log is taken care of (by Python or the deadline).
std::atomic<bool> note_claimed{false};

// ---- The mirror of what an ending must tidy up -------------------------------------------

// Written by Python (holding the interpreter lock, so one writer at a time) and read by the
// deadline's signal handler, which may interrupt a writer: each entry is published by an atomic
// state once its text is whole.
constexpr std::size_t kPathSize = 4096;
constexpr int kTemporaries = 32;
enum : int { kFree = 0, kWriting = 1, kPresent = 2 };

struct Temporary {
    std::atomic<int> state{kFree};
    std::array<char, kPathSize> path{};
};
Temporary temporaries[kTemporaries];

// The log of the cell being built, and whether its build has truncated it yet: two copies, of
// which `current_log` names the one in force (-1: no cell).
struct BuildingLog {
    std::array<char, kPathSize> path{};
    bool opened = false;
};
BuildingLog building_logs[2];
std::atomic<int> current_log{-1};

bool claim(std::atomic<bool>& flag) { return !flag.exchange(true); }

// `text` into `slot` with its terminating NUL; false when it does not fit.
bool copy_text(std::array<char, kPathSize>& slot, const std::string& text) {
    if (text.size() >= kPathSize || text.find('\0') != std::string::npos) return false;
    std::memcpy(slot.data(), text.c_str(), text.size() + 1);
    return true;
}

// In a signal handler: the process is ending with the policy's status for `signum`; the first
// call sets the deadline.
void arm(int signum, const Policy& policy) {
    if (!claim(armed)) return;
    ending_status.store(policy.status[signum]);
    ending_signal.store(signum);
    ending.store(true);
    deadline_note = policy.note[signum];
    if (timer_process != getpid()) return;
    itimerspec when{};
    when.it_value = policy.delay;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timer_settime(deadline_timer, 0, &when, nullptr);
}

// In a signal handler on the main thread: counts the signal under the handling in force, and
// arms the deadline when the signal ends the process.
void count(int signum) {
    int current = depth.load(std::memory_order_acquire);
    if (current < 0) return;
    Policy& policy = policies[current];
    int received = policy.received.fetch_add(1) + 1;
    int threshold = policy.threshold[signum];
    if (threshold > 0 && received >= threshold) arm(signum, policy);
}

void pass_to_main_thread(int signum) {
    int saved_errno = errno;
    pid_t process = routing_process.load(std::memory_order_relaxed);
    pid_t main = main_thread.load(std::memory_order_relaxed);
    // A process forked from the routing one runs Python's handler itself: the routing
    // process's main thread is none of its own.
    bool routing = getpid() == process;
    if (routing && current_thread() != main) {
        syscall(SYS_tgkill, process, main, signum);
    } else {
        if (routing) count(signum);
        if (LowLevelHandler python = python_handlers[signum].load(std::memory_order_relaxed))
            python(signum);
    }
    errno = saved_errno;
}

// ---- What the deadline does --------------------------------------------------------------

void remove_temporary(const char* path) {
    if (unlink(path) == 0 || errno == ENOENT) return;
    // A temporary folder holds the one file "content".
    char content[kPathSize + 16];
    std::size_t size = std::strlen(path);
    if (size + sizeof("/content") > sizeof(content)) return;
    std::memcpy(content, path, size);
    std::memcpy(content + size, "/content", sizeof("/content"));
    unlink(content);
    rmdir(path);
}

void write_note(const char* log, bool opened, const char* note) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opened ? O_APPEND : O_TRUNC);
    int fd = open(log, flags, 0666);
    if (fd < 0) return;
    char line[kNoteSize + 1];
    std::size_t size = strnlen(note, kNoteSize - 1);
    std::memcpy(line, note, size);
    line[size] = '\n';
    const char* rest = line;
    std::size_t left = size + 1;
    while (left > 0) {
        ssize_t n = write(fd, rest, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest += n;
        left -= static_cast<std::size_t>(n);
    }
    close(fd);
}

// The deadline's signal handler: Python did not end the process in time, so it is tidied up
// without Python and ended, with only calls that a signal handler may make.
void end_without_python(int) {
    for (Temporary& temporary : temporaries)
        if (temporary.state.load(std::memory_order_acquire) == kPresent)
            remove_temporary(temporary.path.data());
    int log = current_log.load(std::memory_order_acquire);
    if (claim(note_claimed) && deadline_note[0] != '\0' && log >= 0)
        write_note(building_logs[log].path.data(), building_logs[log].opened, deadline_note.data());
    _exit(ending_status.load());
}

// Makes the deadline's timer of this process, once, and the handler of its signal.
void make_timer() {
    if (timer_process == getpid()) return;
    const int deadline_signal = SIGRTMIN + 5;  // a real-time signal nothing else here uses
    struct sigaction action {};
    action.sa_handler = end_without_python;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = deadline_signal;
    if (sigaction(deadline_signal, &action, nullptr) != 0 ||
        timer_create(CLOCK_MONOTONIC, &event, &deadline_timer) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    timer_process = getpid();
}

// ---- Forks -------------------------------------------------------------------------------

// The child of a process that was ending ends as the signal would have ended it, before any
// code of its own runs; any other child starts with no handling, deadline or mirror of its own
// (a timer is not inherited).
void after_fork_in_child() {
    if (ending.load()) {
        int signum = ending_signal.load();
        if (signum > 0) {
            signal(signum, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signum);
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            raise(signum);
        }
        _exit(ending_status.load());
    }
    depth.store(-1);
    armed.store(false);
    note_claimed.store(false);
    timer_process = 0;
    for (Temporary& temporary : temporaries) temporary.state.store(kFree);
    current_log.store(-1);
}

// ---- Python's side -----------------------------------------------------------------------

// sigaction, its failure an OSError.
void change_action(int signum, const struct sigaction* action, struct sigaction* previous) {
    if (sigaction(signum, action, previous) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

int signal_number(py::handle value) {
    int signum = py::reinterpret_borrow<py::object>(value).cast<int>();  // a signal.Signals too
    if (signum < 1 || signum >= NSIG) rt::raise(PyExc_ValueError, "signal number out of range");
    return signum;
}

// Routes `signum`, whose handler Python has just installed, through `pass_to_main_thread` until
// its handler is set again. Called on the main thread. A signal without a Python handler (the
// default action, ignored) is left as it is.
py::object route_to_main_thread(Frame& f) {
    int signum = signal_number(f[0]);
    struct sigaction current {};
    change_action(signum, nullptr, &current);
    bool python_handles = !(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL &&
                          current.sa_handler != SIG_IGN;
    if (!python_handles || current.sa_handler == pass_to_main_thread) return py::none();
    python_handlers[signum].store(current.sa_handler, std::memory_order_relaxed);
    routing_process.store(getpid(), std::memory_order_relaxed);
    main_thread.store(current_thread(), std::memory_order_relaxed);
    struct sigaction routed = current;
    routed.sa_handler = pass_to_main_thread;
    change_action(signum, &routed, nullptr);
    return py::none();
}

// push_policy(thresholds, statuses, notes, delay): a new handling, in force until its
// pop_policy, whose signals are counted afresh. Each mapping is keyed by signal number.
py::object push_policy(Frame& f) {
    int current = depth.load();
    if (current + 1 >= kMaxDepth) rt::raise(PyExc_RuntimeError, "signal handlings nested too deeply");
    make_timer();
    Policy& policy = policies[current + 1];
    policy.threshold.fill(0);
    policy.status.fill(0);
    for (auto& note : policy.note) note.fill('\0');
    for (auto item : py::reinterpret_borrow<py::dict>(f[0]))
        policy.threshold[signal_number(item.first)] = item.second.cast<int>();
    for (auto item : py::reinterpret_borrow<py::dict>(f[1]))
        policy.status[signal_number(item.first)] = item.second.cast<int>();
    for (auto item : py::reinterpret_borrow<py::dict>(f[2])) {
        std::string note = item.second.cast<std::string>();
        auto& slot = policy.note[signal_number(item.first)];
        std::size_t size = std::min(note.size(), kNoteSize - 1);
        std::memcpy(slot.data(), note.data(), size);
    }
    double delay = f.real(3);
    policy.delay.tv_sec = static_cast<time_t>(delay);
    policy.delay.tv_nsec = static_cast<long>((delay - static_cast<double>(policy.delay.tv_sec)) * 1e9);
    policy.received.store(0);
    depth.store(current + 1, std::memory_order_release);
    return py::none();
}

py::object pop_policy(Frame&) {
    if (depth.load() >= 0) depth.fetch_sub(1, std::memory_order_release);
    return py::none();
}

// A signal that the handling in force counted does not count: Python delivers it again.
py::object forget_signal(Frame&) {
    int current = depth.load();
    if (current >= 0 && policies[current].received.load() > 0) policies[current].received.fetch_sub(1);
    return py::none();
}

py::object begin_ending(Frame& f) {
    if (!armed.load()) ending_status.store(f[0].cast<int>());
    ending.store(true);
    return py::none();
}

py::object is_ending(Frame&) { return py::bool_(ending.load()); }

py::object claim_note(Frame&) { return py::bool_(claim(note_claimed)); }

py::object mirror_temporary(Frame& f) {
    std::string path = f[0].cast<std::string>();
    if (f.flag(1)) {
        for (Temporary& temporary : temporaries) {
            if (temporary.state.load() != kFree) continue;
            temporary.state.store(kWriting);
            if (!copy_text(temporary.path, path)) {  // too long to mirror: left to Python
                temporary.state.store(kFree);
                break;
            }
            temporary.state.store(kPresent, std::memory_order_release);
            break;
        }
    } else {
        for (Temporary& temporary : temporaries)
            if (temporary.state.load() == kPresent && path == temporary.path.data())
                temporary.state.store(kFree, std::memory_order_release);
    }
    return py::none();
}

py::object mirror_building(Frame& f) {
    if (f[0].is_none()) {
        current_log.store(-1, std::memory_order_release);
        return py::none();
    }
    std::string log = f[0].cast<std::string>();
    int next = current_log.load() == 0 ? 1 : 0;
    if (!copy_text(building_logs[next].path, log)) {
        current_log.store(-1, std::memory_order_release);
        return py::none();
    }
    building_logs[next].opened = f.flag(1);
    current_log.store(next, std::memory_order_release);
    return py::none();
}

void load(rt::Module m) {
    using rt::param;
    using rt::unchecked;
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    m.def({"route_to_main_thread", route_to_main_thread, {unchecked(param("signum", "int"))}, "None",
           "Route the signal `signum`, whose Python handler was just set on the main thread, to the\n"
           "main thread until its handler is set again."});
    m.def({"push_policy", push_policy,
           {param("thresholds", "dict[int, int]"), param("statuses", "dict[int, int]"),
            param("notes", "dict[int, str]"), param("delay", "float")},
           "None",
           "Put a handling in force until its pop_policy: a signal ends the process once\n"
           "`thresholds[signum]` signals have come; unless Python ends it within `delay` seconds,\n"
           "the temporary files are removed, the cut cell's log gets `notes[signum]` and the\n"
           "process ends with `statuses[signum]`."});
    m.def({"pop_policy", pop_policy, {}, "None", "End the handling that push_policy put in force last."});
    m.def({"forget_signal", forget_signal, {}, "None",
           "The last signal counted by the handling in force does not count."});
    m.def({"begin_ending", begin_ending, {param("status", "int")}, "None",
           "The process is ending with `status`: a process forked from now on ends at once."});
    m.def({"is_ending", is_ending, {}, "bool", "Whether the process is ending."});
    m.def({"claim_note", claim_note, {}, "bool",
           "Whether the caller is the first to see to the cut cell's log note."});
    m.def({"mirror_temporary", mirror_temporary,
           {param("path", "bytes"), param("present", "bool")}, "None",
           "The temporary file or folder `path` is in use (`present`) or gone."});
    m.def({"mirror_building", mirror_building,
           {unchecked(param("log", "bytes | None")), param("opened", "bool")}, "None",
           "The log of the cell being built (None: no cell) and whether the build has opened it."});
}

}  // namespace

VELMORA_MODULE(_signals, load)
