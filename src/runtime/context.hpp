// Context managers and files, as a `with` statement uses them.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/values.hpp"

namespace rt {

inline py::handle or_none(py::handle value) { return value ? value : py::none(); }

// Runs `body` inside `with manager:`. Returns false when the manager's __exit__ suppressed an
// exception raised by the body; an exception it does not suppress propagates unchanged.
template <typename Body>
bool with_context(py::handle manager, Body&& body) {
    py::object type = py::type::of(manager);
    if (!py::hasattr(type, "__enter__") || !py::hasattr(type, "__exit__"))
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr())->tp_name);
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(manager);
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!truth(exit(manager, or_none(e.type()), or_none(e.value()), or_none(e.trace())))) throw;
        return false;
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set error;
        if (!truth(exit(manager, or_none(error.type()), or_none(error.value()), or_none(error.trace()))))
            throw error;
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

// Holds an open file and closes it when the scope ends. `close()` closes it at once and lets its
// error propagate; a file still open at the end of the scope (an exception is unwinding) is closed
// with its own error dropped, so that the first error is the one that reaches the caller.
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

   private:
    py::object file_;
};

}  // namespace rt
