// Errors: the fixed messages of the runtime, the guard for "ordinary" errors, and the
// translation of a C++ exception into a pending Python error at the interpreter boundary.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/stack.hpp"

#include <new>
#include <optional>
#include <string>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// Put ahead of every `catch (...)`. pthread_exit (and thread cancellation) ends a thread with a
// forced unwind through its C++ frames, which a catch-all must not stop: the C++ runtime aborts
// the process when a handler ends without rethrowing it. (While the interpreter finalizes, the
// frames of a thread that it ends run no handler at all: runtime/finalizing_unwind.cpp.)
#define VELMORA_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) {  \
        throw;                       \
    }
#else
#define VELMORA_PASS_FORCED_UNWIND
#endif

namespace py = pybind11;

namespace rt {

// Raise a Python exception of `type` with a printf-style message.
template <typename... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw py::error_already_set();
}

// "Expected unicode, got int": a value that must be exactly of one type (or None).
[[noreturn]] inline void raise_unexpected_type(const char* expected, py::handle value) {
    raise(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(value.ptr())->tp_name);
}

// "Argument 'name' has incorrect type (expected str, got NoneType)".
[[noreturn]] inline void raise_argument_type(PyObject* name, PyTypeObject* expected,
                                             py::handle value) {
    raise(PyExc_TypeError, "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)",
          name, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// Runs `body`; an ordinary error (an Exception subclass) is caught and handed back, anything
// else (KeyboardInterrupt, SystemExit, GeneratorExit) propagates unchanged.
template <typename Body>
std::optional<py::error_already_set> catch_ordinary(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::move(e);
    } catch (py::builtin_exception& e) {
        // pybind11's own C++ exceptions stand for Exception subclasses.
        e.set_error();
        return py::error_already_set();
    }
}

// Runs `body`; when an error for which `concerns(error)` holds leaves it, `reaction` runs first
// (an ordinary error of the reaction is dropped), then the error travels on.
template <typename Body, typename Concerns, typename Reaction>
auto reacting_to(Body&& body, Concerns&& concerns, Reaction&& reaction) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        if (concerns(error)) static_cast<void>(catch_ordinary(reaction));
        throw;
    }
}

// Turns the C++ exception in flight into a pending Python error. Used only where C++ code
// returns to the interpreter, in a catch-all that has let a forced unwind pass.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// The C++ exception in flight as a Python error (pybind11's own C++ exceptions and any other
// C++ exception become the Python error they stand for). Call only inside a catch block.
inline py::error_already_set current_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e;
    } VELMORA_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception();
        return py::error_already_set();
    }
}

// Makes a caught error the exception being handled for as long as this object lives, as an
// `except` or `finally` block of Python code does: sys.exc_info() reports it (so
// traceback.print_exc prints it), and an error raised meanwhile takes it as its __context__.
// The exception handled before comes back afterwards.
class Handling {
   public:
    explicit Handling(const py::error_already_set& error) {
        PyErr_GetExcInfo(&type_, &value_, &trace_);
        py::handle value = error.value();
        if (error.trace() && PyException_SetTraceback(value.ptr(), error.trace().ptr()) != 0)
            PyErr_Clear();
        PyErr_SetExcInfo(error.type().inc_ref().ptr(), value.inc_ref().ptr(),
                         error.trace().inc_ref().ptr());
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// `try: body() finally: cleanup()`. When the body fails, the cleanup runs while the body's error
// is being handled: an error of the cleanup then travels on in its place, with the body's error
// as its __context__; otherwise the body's error travels on.
template <typename Body, typename Cleanup>
void finally(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } VELMORA_PASS_FORCED_UNWIND catch (...) {
        py::error_already_set error = current_error();
        {
            Handling handling(error);
            cleanup();
        }
        throw error;
    }
    cleanup();
}

// Throws the pending Python error when `ok` is false (a CPython call that failed).
inline void check(bool ok) {
    if (!ok) throw py::error_already_set();
}

// Takes ownership of a new reference returned by a CPython call, throwing its error on NULL.
inline py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Guards one level of C++ recursion over caller data, so that absurdly deep input raises
// RecursionError instead of overflowing the C stack.
class RecursionGuard {
   public:
    explicit RecursionGuard(const char* where) { check(enter_recursive_call(where)); }
    ~RecursionGuard() { leave_recursive_call(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace rt
