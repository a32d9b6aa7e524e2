// Context managers and files, as a `with` statement uses them.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/interpreter_errors.hpp"
#include "runtime/values.hpp"

#include <source_location>
#include <type_traits>

namespace rt {

inline py::handle or_none(py::handle value) { return value ? value : py::none(); }

// Runs `body` inside `with manager:` (or `with manager as value:` when `body` takes the value
// that __enter__ returns), a statement of the compiled function of `f` at the source line
// `where`. Returns false when the manager's __exit__ suppressed an exception raised by the
// body. As for a Python `with` statement, __exit__ runs after an error of the body while that
// error is being handled (sys.exc_info() reports it), with the traceback that passes through
// this function; an error of __exit__ travels on with the body's error as its __context__, and
// an error it does not suppress travels on with that traceback.
template <typename Body>
bool with_context(const Frame& f, py::handle manager, Body&& body,
                  const std::source_location& where = std::source_location::current()) {
    py::object type = py::type::of(manager);
    if (!py::hasattr(type, "__enter__") || !py::hasattr(type, "__exit__"))
        raise_not_a_context_manager(manager);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    try {
        if constexpr (std::is_invocable_v<Body&, const py::object&>)
            body(value);
        else
            body();
    } VELMORA_PASS_FORCED_UNWIND catch (...) {
        py::error_already_set error = passed_through(f, current_error(), where);
        bool suppressed;
        {
            Handling handling(error);
            py::handle type = or_none(error.type()), value = or_none(error.value());
            suppressed = truth(exit(manager, type, value, or_none(error.trace())));
        }
        if (!suppressed) throw error;
        return false;
    }
    exit(manager, py::none(), py::none(), py::none());
    return true;
}

// A local that the body of a `with` statement sets, read after the statement: when the context
// manager swallowed an error of the body, the local may never have been set, which is an
// UnboundLocalError as in Python.
inline const py::object& bound_local(const py::object& value, const char* name) {
    if (value) return value;
#if PY_VERSION_HEX >= 0x030B0000
    raise(PyExc_UnboundLocalError,
          "cannot access local variable '%s' where it is not associated with a value", name);
#else
    raise(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
#endif
}

// Holds a file that is only read from and closes it when it is released: `close()` at the point
// where Python code would drop its last reference to the file, and at the end of the scope on
// any other path (an exception is unwinding). Like the release of a Python file object, that
// late close drops its own error, so that the first error is the one that reaches the caller.
// A file that Python code closes in a `with` or `finally` goes through `with_file` instead.
class OpenFile {
   public:
    explicit OpenFile(py::object file) : file_(std::move(file)) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (!file_) return;
        PyObject* result = PyObject_CallMethod(file_.ptr(), "close", nullptr);
        if (result == nullptr) PyErr_Clear();
        Py_XDECREF(result);
    }
    const py::object& get() const { return file_; }
    void close() {
        py::object file = std::move(file_);
        if (file) file.attr("close")();
    }
    // Lets go of the file without closing it (another holder keeps it).
    void release() { file_ = py::object(); }

   private:
    py::object file_;
};

// `with open(...) as file: body(file)` for a file that its context only closes: the file is
// closed on every path, as `finally: file.close()` does, and a close that fails after an error
// of the body raises its own error with that one as its __context__.
template <typename Body>
void with_file(py::object file, Body&& body) {
    finally([&] { body(file); }, [&] { file.attr("close")(); });
}

}  // namespace rt
