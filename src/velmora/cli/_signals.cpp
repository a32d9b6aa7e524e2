// velmora.cli._signals: a command's signals reach the main thread, the one that runs Python's
// handlers.
//
// The kernel hands a signal sent to the process to any thread that does not block it: the main
// thread when it can take it, another one while the main thread blocks signals for a moment (as
// the interpreter does around the vfork of subprocess.run, and the command around a fork) or has
// one pending. Python's own low-level handler, run on that other thread, only marks the signal
// for the main thread; a main thread that meanwhile went on into a system call (waiting for a
// child process, a lock, a pipe) hears nothing of it until the call returns, which may be never.
// A command's handlers are therefore installed behind a low-level handler of this module: on the
// main thread it runs Python's; on any other, it sends the signal on to the main thread, whose
// system call it interrupts (or which takes it as soon as it no longer blocks it). Python then
// runs the handler at once, as it does for a signal that the main thread took itself.
#include "runtime/runtime.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using rt::Frame;

using LowLevelHandler = void (*)(int);

// Python's low-level handler of each routed signal, the process that routes them and its main
// thread. Written before the handler is installed and read by the handler: lock-free atomics.
std::array<std::atomic<LowLevelHandler>, NSIG> python_handlers{};
std::atomic<pid_t> routing_process{0};
std::atomic<pid_t> main_thread{0};

pid_t current_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void pass_to_main_thread(int signum) {
    int saved_errno = errno;
    pid_t process = routing_process.load(std::memory_order_relaxed);
    pid_t main = main_thread.load(std::memory_order_relaxed);
    // A process forked from the routing one runs Python's handler itself: the routing
    // process's main thread is none of its own.
    if (getpid() == process && current_thread() != main) {
        syscall(SYS_tgkill, process, main, signum);
    } else if (LowLevelHandler python = python_handlers[signum].load(std::memory_order_relaxed)) {
        python(signum);
    }
    errno = saved_errno;
}

// sigaction, its failure an OSError.
void change_action(int signum, const struct sigaction* action, struct sigaction* previous) {
    if (sigaction(signum, action, previous) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// Routes `signum`, whose handler Python has just installed, through `pass_to_main_thread` until
// its handler is set again. Called on the main thread. A signal without a Python handler (the
// default action, ignored) is left as it is.
py::object route_to_main_thread(Frame& f) {
    int signum = f[0].cast<int>();  // a signal.Signals member too
    if (signum < 1 || signum >= NSIG) rt::raise(PyExc_ValueError, "signal number out of range");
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

void load(rt::Module m) {
    using rt::param;
    m.def({"route_to_main_thread", route_to_main_thread, {rt::unchecked(param("signum", "int"))}, "None",
           "Route the signal `signum`, whose Python handler was just set on the main thread, to the\n"
           "main thread until its handler is set again."});
}

}  // namespace

VELMORA_MODULE(_signals, load)
