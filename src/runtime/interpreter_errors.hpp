// Errors that Python code gets from the interpreter itself, raised by compiled code where the
// same Python code would raise them. Their texts (and for some their types) change between
// CPython versions, so what differs is obtained from the running interpreter.
#pragma once

#include "runtime/errors.hpp"

#include <pybind11/eval.h>

namespace rt {

// The value error of the builtin `min` for an empty sequence ("min() arg is an empty sequence"
// up to 3.11, "min() iterable argument is empty" from 3.12 on): the builtin raises it itself.
[[noreturn]] inline void raise_min_of_empty() {
    py::module_::import("builtins").attr("min")(py::tuple());
    raise(PyExc_SystemError, "min() of an empty tuple returned a value");
}

// The error of `with manager:` when the manager's type lacks __enter__ or __exit__ (3.10 raises
// AttributeError naming the method, later versions a TypeError about the protocol): a `with`
// statement looks both methods up before it calls either, so running one raises exactly that
// error and calls nothing.
[[noreturn]] inline void raise_not_a_context_manager(py::handle manager) {
    py::dict scope;
    scope["manager"] = manager;
    py::exec("with manager:\n    pass\n", scope);
    raise(PyExc_SystemError, "'%.200s' object entered as a context manager after all",
          Py_TYPE(manager.ptr())->tp_name);
}

// "f() got an unexpected keyword argument 'x'" for a function whose parameters that can be given
// by keyword are `names` (a list of texts, in order). From 3.13 on the interpreter adds the name
// it takes for a misspelling of `keyword`, found by its own suggestion search.
[[noreturn]] inline void raise_unexpected_keyword(const char* qualname, py::handle names,
                                                  PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    // The search the interpreter runs for its own functions (as the traceback module does, no
    // suggestion when the module is not there).
    py::object search;
    catch_ordinary([&] {
        search = py::module_::import("_suggestions").attr("_generate_suggestions");
    });
    py::object suggestion = search ? search(names, py::handle(keyword)) : py::none();
    if (!suggestion.is_none())
        raise(PyExc_TypeError,
              "%.200s() got an unexpected keyword argument '%U'. Did you mean '%U'?", qualname,
              keyword, suggestion.ptr());
#else
    (void)names;
#endif
    raise(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", qualname, keyword);
}

}  // namespace rt
