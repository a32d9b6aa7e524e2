// velmora.cli._signals: the part of a command's signal handling that works without Python
// (velmora.cli.signals is the rest, and says the rule).
//
// Counting. The kernel hands a signal sent to the process to any thread that does not block it.
// Whichever thread takes one of a command's signals counts it under the handling in force (a
// policy that Python pushes, which says which signal ends the process: the first of a kind,
// or only a later one). A signal that ends the process marks it as ending at once and sets a
// kernel timer, the deadline (the process keeps no thread of its own: a forking program would
// count it). A main thread that blocks the signal, or is not scheduled, then delays nothing
// but Python's own tidy-up.
//
// Routing. Python runs a handler only on the main thread, between two of its steps. Its own
// low-level handler, run on another thread, only marks the signal for the main thread; a main
// thread that meanwhile went on into a system call would hear nothing of it until the call
// returns, which may be never. A command's handlers are therefore installed behind a low-level
// handler of this module: on the main thread it runs Python's; on any other, it sends the
// signal on to the main thread, whose system call it interrupts. The copy sent on carries a
// mark of its own (SA_SIGINFO tells it), so that it is not counted twice.
//
// The deadline. Unless the process has ended by the policy's delay, the timer's signal does
// what can be done without Python: its handler removes the temporary files of the writes in
// progress and ends the log of the cell being built with the policy's note (both mirrored here
// by Python as they change, in memory that a signal handler may read), then ends the process
// with the policy's status. That signal acts only when it comes from the deadline's own timer;
// any other instance of it gets what it would get without velmora.
//
// Processes. Once the process is ending, it starts no other: a spawn (posix_spawn, vfork, from
// any thread) fails, and a process forked meanwhile (subprocess's, whose spawn failed) ends at
// once, as the ending signal would have ended it.
//
// Helpers. A process forked from here notes each Ctrl-C (SIGINT) that reaches it in memory that
// it shares with this one, so that an ending after Ctrl-C can tell the helpers that Ctrl-C has
// reached already (a terminal's reaches the whole process group): they are unwinding, and a
// second interrupt would cut their clean-up short.
#include "runtime/runtime.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using rt::Frame;

using LowLevelHandler = void (*)(int);

pid_t current_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool claim(std::atomic<bool>& flag) { return !flag.exchange(true); }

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

// ---- Starting no process once ending -------------------------------------------------------

// A seccomp filter, installed on every thread once the process is ending: a system call that
// would spawn a process (vfork, or clone with CLONE_VM but not CLONE_THREAD, as posix_spawn and
// subprocess do) fails with EAGAIN, so that the thread returns to Python (on the main thread,
// where the signal's handler then runs) and no process is started; clone3, whose flags a
// filter cannot read, reports ENOSYS, so that the C library uses clone. A plain fork goes on:
// its child sees the process ending and ends at once (after_fork_in_child).
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;  // no filter: forks wait in Python's before-fork hook only
#endif

constexpr std::size_t kFilterSize = 16;
struct NoProcessFilter {
    std::array<sock_filter, kFilterSize> code{};
    unsigned short size = 0;
};
NoProcessFilter no_process_filter;

// Fills `no_process_filter`, once, at load.
void make_no_process_filter() {
    NoProcessFilter& filter = no_process_filter;
    auto add = [&](sock_filter instruction) { filter.code[filter.size++] = instruction; };
    constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
    constexpr unsigned refusal = SECCOMP_RET_ERRNO | EAGAIN;
    filter.size = 0;
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    add(BPF_STMT(BPF_RET | BPF_K, kAllow));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
#ifdef SYS_vfork
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, refusal));
#endif
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0));
    add(BPF_STMT(BPF_RET | BPF_K, kAllow));
    // clone's flags, the low half of its first argument (both architectures are little-endian).
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, kAllow));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, refusal));
    add(BPF_STMT(BPF_RET | BPF_K, kAllow));
}

std::atomic<bool> processes_stopped{false};

// In a signal handler too: from now on no thread of the process spawns a process.
void stop_starting_processes() {
    if (kAuditArch == 0 || !claim(processes_stopped)) return;
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    sock_fprog program{no_process_filter.size, no_process_filter.code.data()};
    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
}

// ---- The ending --------------------------------------------------------------------------

// Set once the process is ending, by a signal's handler or by Python; the status and the
// signal (0: none) that end it, for a process forked meanwhile.
std::atomic<bool> ending{false};
std::atomic<int> ending_status{0};
std::atomic<int> ending_signal{0};

// Whether a signal has set the deadline, which then ends the process with `ending_status` and
// `deadline_note`. Its timer is made in the process `timer_process`; its signal's disposition
// before velmora's is `deadline_previous`.
std::atomic<bool> armed{false};
std::array<char, kNoteSize> deadline_note{};
timer_t deadline_timer{};
pid_t timer_process = 0;
int deadline_signal = 0;
struct sigaction deadline_previous {};

// Whether the note that ends the cut cell's log is taken care of (by Python or the deadline).
std::atomic<bool> note_claimed{false};

// In a signal handler too: the process is ending with `status`, by `signum` (0: no signal).
void mark_ending(int status, int signum) {
    ending_status.store(status);
    ending_signal.store(signum);
    ending.store(true);
    stop_starting_processes();
}

// In a signal handler: the process is ending with the policy's status for `signum`; the first
// call sets the deadline.
void arm(int signum, const Policy& policy) {
    if (!claim(armed)) return;
    deadline_note = policy.note[signum];
    mark_ending(policy.status[signum], signum);
    if (timer_process != getpid()) return;
    itimerspec when{};
    when.it_value = policy.delay;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timer_settime(deadline_timer, 0, &when, nullptr);
}

// In a signal handler on any thread: counts the signal under the handling in force, and arms
// the deadline when the signal ends the process.
void count(int signum) {
    int current = depth.load(std::memory_order_acquire);
    if (current < 0) return;
    Policy& policy = policies[current];
    int received = policy.received.fetch_add(1) + 1;
    int threshold = policy.threshold[signum];
    if (threshold > 0 && received >= threshold) arm(signum, policy);
}

// ---- Interrupts that reached forked processes --------------------------------------------

// The pids of the processes forked from this one (and from them) that Ctrl-C has reached, in
// memory shared with them, made at load. A process that finds it full notes nothing.
constexpr std::size_t kInterruptedSlots = 1024;
struct Interrupted {
    std::array<std::atomic<pid_t>, kInterruptedSlots> pids;
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "shared between processes, without locks");
Interrupted* interrupted = nullptr;

void make_interrupted_record() {
    void* memory = mmap(nullptr, sizeof(Interrupted), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) interrupted = new (memory) Interrupted{};
}

// In a signal handler too.
void note_interrupted(pid_t pid) {
    if (interrupted == nullptr) return;
    for (std::atomic<pid_t>& slot : interrupted->pids) {
        pid_t seen = 0;
        if (slot.compare_exchange_strong(seen, pid) || seen == pid) return;
    }
}

// A process that starts under `pid`: what an earlier process of that pid noted is not its own.
void forget_interrupted(pid_t pid) {
    if (interrupted == nullptr) return;
    for (std::atomic<pid_t>& slot : interrupted->pids) {
        pid_t seen = pid;
        slot.compare_exchange_strong(seen, 0);
    }
}

bool was_interrupted(pid_t pid) {
    if (interrupted == nullptr) return false;
    for (const std::atomic<pid_t>& slot : interrupted->pids)
        if (slot.load() == pid) return true;
    return false;
}

// In a forked process: Python's low-level handler of SIGINT, which `note_then_interrupt` runs.
std::atomic<LowLevelHandler> python_interrupt_handler{nullptr};

void note_then_interrupt(int signum) {
    int saved_errno = errno;
    note_interrupted(getpid());
    if (LowLevelHandler python = python_interrupt_handler.load(std::memory_order_relaxed)) python(signum);
    errno = saved_errno;
}

// Whether the last Ctrl-C that this process took came from a terminal, which sends it to the
// whole foreground process group.
std::atomic<bool> interrupt_from_terminal{false};

// ---- Routing -----------------------------------------------------------------------------

// Python's low-level handler of each routed signal, the process that routes them and its main
// thread. Written before the handler is installed and read by the handler: lock-free atomics.
std::array<std::atomic<LowLevelHandler>, NSIG> python_handlers{};
std::atomic<pid_t> routing_process{0};
std::atomic<pid_t> main_thread{0};

// The mark of a signal sent on to the main thread (its si_value, with SI_QUEUE from this process).
constexpr int kSentOn = 0x766c6d72;

bool sent_on(const siginfo_t* info) {
    return info != nullptr && info->si_code == SI_QUEUE && info->si_pid == getpid() &&
           info->si_value.sival_int == kSentOn;
}

void send_on(pid_t process, pid_t thread, int signum) {
    siginfo_t info{};
    info.si_signo = signum;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_int = kSentOn;
    syscall(SYS_rt_tgsigqueueinfo, process, thread, signum, &info);
}

// The routed signals that reached a process forked from the routing one before Python had put
// back its earlier handlers there: raised again once it has (redeliver_in_child).
std::array<std::atomic<bool>, NSIG> arrived_in_child{};

// A signal that the kernel gave to this thread: counted (unless it is a copy sent on), then on
// the main thread handed to Python's low-level handler, and from any other thread sent on to
// the main thread. Python's handler thus runs only when the main thread takes the signal: a
// thread that blocks these signals for a moment (vexlay's move of a finished file into place)
// runs no handler in between.
void take_signal(int signum, siginfo_t* info, void*) {
    int saved_errno = errno;
    pid_t process = routing_process.load(std::memory_order_relaxed);
    pid_t main = main_thread.load(std::memory_order_relaxed);
    if (getpid() != process) {
        arrived_in_child[signum].store(true);
    } else {
        if (!sent_on(info)) {
            count(signum);
            if (signum == SIGINT && info != nullptr) interrupt_from_terminal.store(info->si_code == SI_KERNEL);
        }
        if (current_thread() != main) {
            send_on(process, main, signum);
        } else if (LowLevelHandler python = python_handlers[signum].load(std::memory_order_relaxed)) {
            python(signum);
        }
    }
    errno = saved_errno;
}

// ---- The mirror of what an ending must tidy up -------------------------------------------

// Written by Python (holding the interpreter lock, so one writer at a time) and read by the
// deadline's signal handler, which may run beside a writer or interrupt one. Each text is
// guarded by a sequence number, odd while it is written: the handler copies the text, and uses
// the copy only when the number was even and unchanged meanwhile, so a text rewritten under it
// never reaches unlink or open.
constexpr std::size_t kPathSize = 4096;
using Path = std::array<char, kPathSize>;

// Tries `attempt` a few times, yielding between tries; false when it never succeeded.
template <typename Attempt> bool retried(Attempt&& attempt) {
    for (int tries = 0; tries < 64; ++tries) {
        if (attempt()) return true;
        sched_yield();
    }
    return false;
}

struct Guarded {
    std::atomic<unsigned> sequence{0};

    template <typename Write> void write(Write&& body) {
        sequence.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        body();
        sequence.fetch_add(1, std::memory_order_release);
    }

    // In a signal handler: `read()` on a whole text; false when a writer was in the middle.
    template <typename Read> bool try_read(Read&& body) const {
        unsigned before = sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) return false;
        body();
        std::atomic_thread_fence(std::memory_order_acquire);
        return sequence.load(std::memory_order_relaxed) == before;
    }

    // The same, tried a few times; false when a writer stayed in the middle (the thread this
    // handler interrupted, say).
    template <typename Read> bool read(Read&& body) const {
        return retried([&] { return try_read(body); });
    }
};

// `text` into `slot` with its terminating NUL; false when it does not fit.
bool fits(const std::string& text) { return text.size() < kPathSize && text.find('\0') == std::string::npos; }

// The temporary files and folders of the writes in progress, in blocks that are never freed:
// as many as the process keeps open. A block is linked in once whole.
enum : int { kFree = 0, kTaken = 1, kPresent = 2 };

struct Temporary {
    std::atomic<int> state{kFree};
    Guarded guard;
    Path path{};
};

struct TemporaryBlock {
    static constexpr int kSize = 64;
    Temporary entries[kSize];
    std::atomic<TemporaryBlock*> next{nullptr};
};
TemporaryBlock temporaries;

template <typename Visit> void for_each_temporary(Visit&& visit) {
    for (TemporaryBlock* block = &temporaries; block != nullptr;
         block = block->next.load(std::memory_order_acquire))
        for (Temporary& temporary : block->entries) visit(temporary);
}

Temporary& free_temporary() {
    TemporaryBlock* last = &temporaries;
    for (TemporaryBlock* block = &temporaries; block != nullptr;
         block = block->next.load(std::memory_order_acquire)) {
        last = block;
        for (Temporary& temporary : block->entries) {
            int free = kFree;
            if (temporary.state.compare_exchange_strong(free, kTaken)) return temporary;
        }
    }
    auto* block = new TemporaryBlock;
    block->entries[0].state.store(kTaken);
    last->next.store(block, std::memory_order_release);
    return block->entries[0];
}

// The log of the cell being built: its path, whether its build has truncated it yet, and the
// descriptor the build writes it through while that is open (-1: none). `present` says whether
// a cell is being built at all.
struct LogEntry {
    bool present = false;
    Path path{};
    bool opened = false;
    int descriptor = -1;
};

// Kept twice: a change is written into the copy that `current` does not name, and `current`
// then names it. A handler that interrupts the changing thread itself so still reads the whole
// copy from before the change.
struct BuildingLog {
    Guarded guards[2];
    LogEntry entries[2];
    std::atomic<int> current{0};

    template <typename Change> void change(Change&& body) {
        int now = current.load(std::memory_order_relaxed);
        int next = 1 - now;
        guards[next].write([&] {
            entries[next] = entries[now];
            body(entries[next]);
        });
        current.store(next, std::memory_order_release);
    }

    bool read(LogEntry& copy) const {
        return retried([&] {
            int slot = current.load(std::memory_order_acquire);
            return guards[slot].try_read([&] { copy = entries[slot]; });
        });
    }
};
BuildingLog building_log;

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

void write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Whether `descriptor` is open on the file at `path`.
bool open_on(int descriptor, const char* path) {
    struct stat open_file {}, named {};
    return descriptor >= 0 && fstat(descriptor, &open_file) == 0 && stat(path, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Where the next write through `fd` lands: past any write in progress on the same open file (a
// position read waits for it), at the file's end for a file opened for appending.
off_t write_position(int fd) {
    off_t position = lseek(fd, 0, SEEK_CUR);
    struct stat status {};
    if ((fcntl(fd, F_GETFL) & O_APPEND) && fstat(fd, &status) == 0) position = status.st_size;
    return position;
}

// Whether the text of the file at `log` before `position` is empty or ends a line. A log that
// cannot be read counts as ending one.
bool ends_a_line(const char* log, off_t position) {
    if (position <= 0) return true;
    int fd = open(log, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char last = '\n';
    ssize_t n;
    do n = pread(fd, &last, 1, position - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n != 1 || last == '\n';
}

// `note` as a line of its own through `fd`: a line end goes first when the log at `log` does not
// end one (a cell that prints progress without a line end).
void write_note_line(int fd, const char* log, const char* note) {
    char line[kNoteSize + 2];
    std::size_t size = 0;
    if (!ends_a_line(log, write_position(fd))) line[size++] = '\n';
    std::size_t length = strnlen(note, kNoteSize - 1);
    std::memcpy(line + size, note, length);
    size += length;
    line[size++] = '\n';
    write_all(fd, line, size);
}

// In a signal handler too: `note` as the last line of the log at `log`, on a line of its own. A
// log that its build writes through `descriptor` gets the note through that same open file, after
// any write in progress there, and the descriptor then writes to /dev/null: whatever other
// threads print meanwhile cannot land over the note or after it. A log not opened by its build
// yet starts afresh with the note, as the build would have started it.
void write_note(const char* log, bool opened, int descriptor, const char* note) {
    if (opened && open_on(descriptor, log)) {
        int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, descriptor);
                close(null);
            }
            write_note_line(own, log, note);
            close(own);
            return;
        }
    }
    int fd = open(log, O_WRONLY | O_CREAT | O_CLOEXEC | (opened ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return;
    write_note_line(fd, log, note);
    close(fd);
}

// The deadline's signal handler: Python did not end the process in time, so it is tidied up
// without Python and ended, with only calls that a signal handler may make.
void end_without_python() {
    for_each_temporary([](Temporary& temporary) {
        if (temporary.state.load(std::memory_order_acquire) != kPresent) return;
        Path path;
        if (temporary.guard.read([&] { path = temporary.path; }) &&
            temporary.state.load(std::memory_order_acquire) == kPresent)
            remove_temporary(path.data());
    });
    if (claim(note_claimed) && deadline_note[0] != '\0') {
        LogEntry log;
        if (building_log.read(log) && log.present)
            write_note(log.path.data(), log.opened, log.descriptor, deadline_note.data());
    }
    _exit(ending_status.load());
}

// What an instance of the deadline's signal that is not the deadline's gets: its disposition
// from before velmora (the default action ends the process by that signal).
void act_as_before(int signum, siginfo_t* info, void* context) {
    const struct sigaction& before = deadline_previous;
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signum, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN) return;
    if (before.sa_handler == SIG_DFL) {
        sigaction(signum, &before, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signum);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signum);
        return;
    }
    before.sa_handler(signum);
}

void on_deadline_signal(int signum, siginfo_t* info, void* context) {
    bool deadline = info != nullptr && info->si_code == SI_TIMER &&
                    info->si_value.sival_ptr == &deadline_timer && armed.load() &&
                    timer_process == getpid();
    if (deadline) end_without_python();
    int saved_errno = errno;
    act_as_before(signum, info, context);
    errno = saved_errno;
}

void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Makes the deadline's timer of this process, once, and the handler of its signal.
void make_timer() {
    if (timer_process == getpid()) return;
    deadline_signal = SIGRTMIN + 5;  // a real-time signal nothing else here uses
    struct sigaction action {};
    action.sa_sigaction = on_deadline_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = deadline_signal;
    event.sigev_value.sival_ptr = &deadline_timer;
    if (sigaction(deadline_signal, &action, &deadline_previous) != 0) raise_os_error();
    if (timer_create(CLOCK_MONOTONIC, &event, &deadline_timer) != 0) {
        int error = errno;
        sigaction(deadline_signal, &deadline_previous, nullptr);
        errno = error;
        raise_os_error();
    }
    timer_process = getpid();
}

// The deadline's timer gone, and its signal's disposition from before velmora back.
void remove_timer() {
    if (timer_process != getpid()) return;
    timer_delete(deadline_timer);
    sigaction(deadline_signal, &deadline_previous, nullptr);
    timer_process = 0;
}

// ---- Forks -------------------------------------------------------------------------------

// The child of a process that was ending ends as the signal would have ended it, before any
// code of its own runs. Any other child starts with no handling, deadline or mirror of its
// own (a timer is not inherited) and the deadline signal's disposition from before velmora.
// A routed signal that reaches it before Python has put back the handlers from before velmora
// is kept for them (see take_signal and redeliver_in_child).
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
    forget_interrupted(getpid());
    depth.store(-1);
    armed.store(false);
    note_claimed.store(false);
    if (timer_process != 0) sigaction(deadline_signal, &deadline_previous, nullptr);
    timer_process = 0;
    for_each_temporary([](Temporary& temporary) { temporary.state.store(kFree); });
    for (LogEntry& entry : building_log.entries) entry.present = false;
}

// ---- Python's side -----------------------------------------------------------------------

// sigaction, its failure an OSError.
void change_action(int signum, const struct sigaction* action, struct sigaction* previous) {
    if (sigaction(signum, action, previous) != 0) raise_os_error();
}

int signal_number(py::handle value) {
    int signum = py::reinterpret_borrow<py::object>(value).cast<int>();  // a signal.Signals too
    if (signum < 1 || signum >= NSIG) rt::raise(PyExc_ValueError, "signal number out of range");
    return signum;
}

// Routes `signum`, whose handler Python has just installed, through `take_signal` until its
// handler is set again. Called on the main thread. A signal without a Python handler (the
// default action, ignored) is left as it is.
py::object route_to_main_thread(Frame& f) {
    int signum = signal_number(f[0]);
    struct sigaction current {};
    change_action(signum, nullptr, &current);
    if (current.sa_flags & SA_SIGINFO) return py::none();  // ours already, or not Python's
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return py::none();
    python_handlers[signum].store(current.sa_handler, std::memory_order_relaxed);
    routing_process.store(getpid(), std::memory_order_relaxed);
    main_thread.store(current_thread(), std::memory_order_relaxed);
    struct sigaction routed = current;
    routed.sa_sigaction = take_signal;
    routed.sa_flags |= SA_SIGINFO;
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

// The outermost handling's end also puts back the deadline signal's disposition.
py::object pop_policy(Frame&) {
    if (depth.load() < 0) return py::none();
    if (depth.fetch_sub(1, std::memory_order_release) == 0 && !armed.load()) remove_timer();
    return py::none();
}

// A signal that the handling in force counted does not count: Python delivers it again.
py::object forget_signal(Frame&) {
    int current = depth.load();
    if (current >= 0 && policies[current].received.load() > 0) policies[current].received.fetch_sub(1);
    return py::none();
}

py::object begin_ending(Frame& f) {
    if (armed.load()) {
        stop_starting_processes();
    } else {
        mark_ending(f[0].cast<int>(), 0);
    }
    return py::none();
}

py::object is_ending(Frame&) { return py::bool_(ending.load()); }

py::object claim_note(Frame&) { return py::bool_(claim(note_claimed)); }

py::object note_in_log(Frame& f) {
    std::string log = f[0].cast<std::string>();
    std::string note = f[3].cast<std::string>();
    if (!fits(log)) return py::none();
    int descriptor = f[2].is_none() ? -1 : f[2].cast<int>();
    py::gil_scoped_release unlocked;
    write_note(log.c_str(), f.flag(1), descriptor, note.c_str());
    return py::none();
}

// In a forked child, once the handlers from before velmora are back: the routed signals that
// came before, raised again for them.
py::object redeliver_in_child(Frame&) {
    for (int signum = 1; signum < NSIG; ++signum)
        if (arrived_in_child[signum].exchange(false)) raise(signum);
    return py::none();
}

// In a forked process, once the handlers from before velmora are back: each Ctrl-C that reaches
// it is noted for the process that forked it, then handled by Python's handler as before. A
// SIGINT that Python does not handle (the default action, ignored) is left as it is.
py::object note_interrupts(Frame&) {
    struct sigaction current {};
    change_action(SIGINT, nullptr, &current);
    if (current.sa_flags & SA_SIGINFO) return py::none();
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN ||
        current.sa_handler == note_then_interrupt)
        return py::none();
    python_interrupt_handler.store(current.sa_handler, std::memory_order_relaxed);
    struct sigaction noting = current;
    noting.sa_handler = note_then_interrupt;
    change_action(SIGINT, &noting, nullptr);
    return py::none();
}

py::object interrupted_already(Frame& f) {
    return py::bool_(was_interrupted(static_cast<pid_t>(f[0].cast<long>())));
}

py::object interrupted_by_terminal(Frame&) { return py::bool_(interrupt_from_terminal.load()); }

py::object mirror_temporary(Frame& f) {
    std::string path = f[0].cast<std::string>();
    if (f.flag(1)) {
        if (!fits(path)) return py::none();  // too long to mirror: left to Python
        Temporary& temporary = free_temporary();
        temporary.guard.write([&] { std::memcpy(temporary.path.data(), path.c_str(), path.size() + 1); });
        temporary.state.store(kPresent, std::memory_order_release);
    } else {
        for_each_temporary([&](Temporary& temporary) {
            if (temporary.state.load() == kPresent && path == temporary.path.data())
                temporary.state.store(kFree, std::memory_order_release);
        });
    }
    return py::none();
}

py::object mirror_building(Frame& f) {
    std::string log;
    bool present = !f[0].is_none();
    if (present) log = f[0].cast<std::string>();
    if (present && !fits(log)) present = false;
    building_log.change([&](LogEntry& entry) {
        entry.present = present;
        if (present) std::memcpy(entry.path.data(), log.c_str(), log.size() + 1);
        entry.opened = false;
        entry.descriptor = -1;
    });
    return py::none();
}

py::object mirror_log(Frame& f) {
    int descriptor = f[0].cast<int>();
    building_log.change([&](LogEntry& entry) {
        if (descriptor >= 0) entry.opened = true;
        entry.descriptor = descriptor;
    });
    return py::none();
}

void load(rt::Module m) {
    using rt::param;
    using rt::unchecked;
    make_no_process_filter();
    make_interrupted_record();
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
           "The process is ending with `status`: it starts no process from now on, and a process\n"
           "forked meanwhile ends at once."});
    m.def({"is_ending", is_ending, {}, "bool", "Whether the process is ending."});
    m.def({"claim_note", claim_note, {}, "bool",
           "Whether the caller is the first to see to the cut cell's log note."});
    m.def({"note_in_log", note_in_log,
           {param("log", "bytes"), param("opened", "bool"), unchecked(param("descriptor", "int | None")),
            param("note", "str")},
           "None",
           "End the log `log` with the line `note`: through `descriptor`, which then writes to\n"
           "/dev/null, while the build writes the log through it; else appended, or as the whole\n"
           "log when its build has not `opened` it yet."});
    m.def({"redeliver_in_child", redeliver_in_child, {}, "None",
           "In a forked child whose earlier handlers are back: the routed signals that came before,\n"
           "raised again."});
    m.def({"note_interrupts", note_interrupts, {}, "None",
           "In a forked process: each Ctrl-C that reaches it from now on is noted for the process\n"
           "that forked it (see interrupted_already)."});
    m.def({"interrupted_already", interrupted_already, {param("pid", "int")}, "bool",
           "Whether Ctrl-C has reached the process `pid`, forked from this one, since it started."});
    m.def({"interrupted_by_terminal", interrupted_by_terminal, {}, "bool",
           "Whether the last Ctrl-C this process took came from a terminal (to its whole process\n"
           "group)."});
    m.def({"mirror_temporary", mirror_temporary,
           {param("path", "bytes"), param("present", "bool")}, "None",
           "The temporary file or folder `path` is in use (`present`) or gone."});
    m.def({"mirror_building", mirror_building, {unchecked(param("log", "bytes | None"))}, "None",
           "The log of the cell being built (None: no cell), not opened by its build yet."});
    m.def({"mirror_log", mirror_log, {param("descriptor", "int")}, "None",
           "The build writes its log through `descriptor` from now on (-1: closed again)."});
}

}  // namespace

VELMORA_MODULE(_signals, load)
