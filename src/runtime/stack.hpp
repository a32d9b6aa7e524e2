// The C stack of the current thread, and the guard of one level of recursion through C++ code.
// A count of levels alone does not bound the stack: a level of this C++ code, with its pybind11
// calls, uses far more stack than a level of the interpreter's own C code, and a thread may have
// a small stack (threading.stack_size). So the guard also compares the address of a local against
// the thread's stack bounds and raises RecursionError while enough stack is left for the code
// that runs beneath a level and for the error to travel back to the interpreter; a thread whose
// stack cannot hold that much raises it at the first level.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace rt {

namespace detail {

// Stack a guarded level needs free below it: the unguarded code that may run beneath it before
// the next guarded level (interpreter calls, pybind11 calls, layout library code) and the error
// path (about 2 KiB: the error raised, thrown as a C++ exception and unwound to the level above).
// Library code is the bulk: one of numpy's generalised ufuncs takes some 20 KiB, and ordinary
// calls of this package (an amend, a cell shown, a watcher's rebuild) were seen to need between
// 32 and 36 KiB below a guarded level; the rest is headroom.
inline constexpr std::size_t kStackNeeded = 48 * 1024;

// Stack kept free below a guarded level where the thread's stack is large enough: headroom over
// `kStackNeeded` for library code that goes deeper than measured.
inline constexpr std::size_t kStackMargin = 256 * 1024;

struct StackBounds {
    std::uintptr_t low = 0;   // the lowest usable address; the stack grows down towards it
    std::uintptr_t high = 0;  // 0 when the bounds are unknown
};

inline StackBounds find_stack_bounds() {
    StackBounds bounds;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* address = nullptr;
    std::size_t size = 0;
    bool found = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!found || size == 0) return bounds;
    bounds.low = reinterpret_cast<std::uintptr_t>(address);
    bounds.high = bounds.low + size;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    bounds.high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    bounds.low = bounds.high - pthread_get_stacksize_np(self);
#elif defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    bounds.low = low;
    bounds.high = high;
#endif
    return bounds;
}

// The part of the current thread's stack where a guarded level must not start: its lowest
// `kStackMargin` bytes, or its lower half when the stack is small, but never less than
// `kStackNeeded` (all of it, in a thread too small for that: every guarded level then raises
// RecursionError). Found once per thread; empty when the stack's bounds are unknown.
inline const StackBounds& reserved_stack() {
    static thread_local const StackBounds reserved = [] {
        StackBounds bounds = find_stack_bounds();
        if (bounds.high <= bounds.low) return StackBounds{};
        std::uintptr_t size = bounds.high - bounds.low;
        std::uintptr_t margin = std::clamp<std::uintptr_t>(size / 2, kStackNeeded, kStackMargin);
        return StackBounds{bounds.low, bounds.low + std::min(margin, size)};
    }();
    return reserved;
}

}  // namespace detail

// True when the caller's frame lies in the reserved end of the current thread's stack. A frame
// outside the thread's stack (a coroutine or fibre with a stack of its own) is not judged.
inline bool stack_nearly_exhausted() {
    char local = 0;
    auto here = reinterpret_cast<std::uintptr_t>(&local);
    const detail::StackBounds& reserved = detail::reserved_stack();
    return here >= reserved.low && here < reserved.high;
}

// Enters one level of recursion: checks the stack and counts the level with
// Py_EnterRecursiveCall. Returns false with RecursionError set, in the interpreter's words
// ("maximum recursion depth exceeded" followed by `where`); true calls for leave_recursive_call.
inline bool enter_recursive_call(const char* where) {
    if (stack_nearly_exhausted()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    return Py_EnterRecursiveCall(where) == 0;
}

inline void leave_recursive_call() { Py_LeaveRecursiveCall(); }

}  // namespace rt
