// The C stack of the current thread, and the guard of one level of recursion through C++ code.
// A count of levels alone does not bound the stack: a level of this C++ code, with its pybind11
// calls, uses far more stack than a level of the interpreter's own C code, and a thread may have
// a small stack (threading.stack_size). So the guard also compares the address of a local against
// the thread's stack bounds and raises RecursionError while enough stack is left for the error to
// travel back to the interpreter.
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

// Stack kept free below a guarded level. It holds the error path (raising RecursionError, the
// unwinding of the C++ frames, handing the error back to the interpreter) and the unguarded code
// that may run between two guarded levels: interpreter calls, pybind11 calls, layout library
// code. The error path alone measures about 2 KiB (the error raised, thrown as a C++ exception
// and unwound to the next level up); the rest is headroom for the unguarded code.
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
// `kStackMargin` bytes, or its lower half when the stack is small. Found once per thread; empty
// when the stack's bounds are unknown.
inline const StackBounds& reserved_stack() {
    static thread_local const StackBounds reserved = [] {
        StackBounds bounds = find_stack_bounds();
        if (bounds.high <= bounds.low) return StackBounds{};
        std::uintptr_t size = bounds.high - bounds.low;
        std::uintptr_t margin = std::min<std::uintptr_t>(kStackMargin, size / 2);
        return StackBounds{bounds.low, bounds.low + margin};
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
