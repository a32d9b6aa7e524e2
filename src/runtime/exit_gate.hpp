// Calls in flight when the interpreter exits. During finalization CPython 3.10 to 3.13 ends a
// thread that asks for the interpreter lock with pthread_exit, which unwinds the thread's stack:
// for a thread inside a compiled call, that unwinding would run C++ destructors that release
// Python objects without the lock while the main thread frees objects, and a catch-all in its
// way aborts the process. So no compiled call may be in flight on another thread once
// finalization begins.
//
// The gate counts the threads that are inside a compiled call of the package (a call made from
// inside another one counts once, whichever module it belongs to). An exit handler, run before
// finalization begins, closes the gate and waits without the interpreter lock until the calls in
// flight on other threads have returned; from then on a thread that starts a compiled call gives
// up the lock and sleeps until the process ends, as a daemon thread blocked in a system call
// would. The thread that exits (its exit handlers and finalizers) still calls freely.
//
// Every extension module of the package compiles this header; the first one to load keeps the
// gate in the interpreter's dict, and every module calls through that one, so that the count of
// calls and the per-thread nesting are shared by all of them.
#pragma once

#include "runtime/errors.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace rt {

namespace detail {

// What the modules share: entry and exit of a compiled call, with the first module's state.
struct ExitGate {
    void (*enter)();  // with the interpreter lock held; does not return once the gate is closed
    void (*leave)();
};

inline constexpr const char* kExitGateName = "velmora.runtime.exit_gate.1";

// The state behind the gate of the module that made it. Touched with the interpreter lock held,
// except for the count that the exit handler waits on, which `mutex` guards while it waits.
struct GateState {
    std::mutex mutex;
    std::condition_variable calls_ended;
    long in_flight = 0;  // threads inside a compiled call
    bool closed = false;
    std::thread::id closer;
};

inline GateState& gate_state() {
    static GateState* state = new GateState;  // never destroyed: threads may outlive exit
    return *state;
}

// How deep the current thread is in compiled calls.
inline int& call_depth() {
    static thread_local int depth = 0;
    return depth;
}

[[noreturn]] inline void sleep_until_process_ends() {
    PyEval_SaveThread();  // the lock is never taken back
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

inline void gate_enter() {
    int& depth = call_depth();
    if (depth++ > 0) return;
    GateState& state = gate_state();
    if (state.closed && std::this_thread::get_id() != state.closer) sleep_until_process_ends();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.in_flight;
}

inline void gate_leave() {
    if (--call_depth() > 0) return;
    GateState& state = gate_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.in_flight == 0 && state.closed) state.calls_ended.notify_all();
}

// The exit handler: closes the gate and waits for the calls in flight on other threads.
inline PyObject* close_gate(PyObject*, PyObject*) {
    GateState& state = gate_state();
    state.closed = true;
    state.closer = std::this_thread::get_id();
    long own = call_depth() > 0 ? 1 : 0;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.calls_ended.wait(lock, [&] { return state.in_flight <= own; });
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// A forked child has only the thread that forked: the calls of the others are not in flight
// there, and the gate is open again for the child's own exit.
inline void reset_gate_in_child() {
    GateState& state = gate_state();
    new (&state.mutex) std::mutex;
    new (&state.calls_ended) std::condition_variable;
    state.in_flight = call_depth() > 0 ? 1 : 0;
    state.closed = false;
}

inline void register_exit_handler() {
    static PyMethodDef handler = {"_close_exit_gate", close_gate, METH_NOARGS, nullptr};
    py::module_::import("atexit").attr("register")(steal(PyCFunction_New(&handler, nullptr)));
#if defined(__unix__) || defined(__APPLE__)
    pthread_atfork(nullptr, nullptr, reset_gate_in_child);
#endif
}

// The gate of this module: the one shared by every module of the process.
inline const ExitGate*& module_exit_gate() {
    static const ExitGate* gate = nullptr;
    return gate;
}

}  // namespace detail

// Finds the gate that the modules of this process share, or makes it when this module is the
// first to load. Called by the module body before anything else.
inline void install_exit_gate() {
    using namespace detail;
    if (module_exit_gate() != nullptr) return;
    static const ExitGate own = {gate_enter, gate_leave};
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) throw py::error_already_set();
    py::object made = steal(PyCapsule_New(const_cast<ExitGate*>(&own), kExitGateName, nullptr));
    PyObject* found = PyDict_SetDefault(shared, py::str(kExitGateName).ptr(), made.ptr());
    if (found == nullptr) throw py::error_already_set();
    auto* kept = static_cast<const ExitGate*>(PyCapsule_GetPointer(found, kExitGateName));
    if (kept == nullptr) throw py::error_already_set();
    if (kept == &own) register_exit_handler();
    module_exit_gate() = kept;
}

// Marks the current thread as inside a compiled call for as long as it lives. Made at every entry
// from the interpreter into compiled code (a call, a signature), before anything else, once the
// module has installed the gate; once the interpreter exits, a thread other than the exiting one
// sleeps here for good.
class CallInFlight {
   public:
    CallInFlight() noexcept : gate_(*detail::module_exit_gate()) { gate_.enter(); }
    ~CallInFlight() { gate_.leave(); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

   private:
    const detail::ExitGate& gate_;
};

}  // namespace rt
