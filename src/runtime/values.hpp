// Value checks shared by the modules: typed results, two-value unpacking and small helpers
// over Python objects that the modules would otherwise spell out again and again.
#pragma once

#include "runtime/errors.hpp"

#include <array>
#include <utility>

namespace rt {

// A result or local that must be exactly text or None.
inline py::object expect_str(py::object value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) raise_unexpected_type("unicode", value);
    return value;
}

// A result that must be exactly a list or None.
inline py::object expect_list(py::object value) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) raise_unexpected_type("list", value);
    return value;
}

[[noreturn]] inline void raise_need_more(Py_ssize_t count) {
    raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
}

[[noreturn]] inline void raise_too_many(Py_ssize_t expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

// Unpacks exactly N values: `a, b, ... = value`.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> found;
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        if (size > static_cast<Py_ssize_t>(N)) raise_too_many(N);
        if (size < static_cast<Py_ssize_t>(N)) raise_need_more(size);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (std::size_t i = 0; i < N; ++i) found[i] = py::reinterpret_borrow<py::object>(items[i]);
        return found;
    }
    py::object it = steal(PyObject_GetIter(v));
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_need_more(static_cast<Py_ssize_t>(i));
        }
        found[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        raise_too_many(N);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return found;
}

inline std::pair<py::object, py::object> unpack2(py::handle value) {
    auto [a, b] = unpack<2>(value);
    return {std::move(a), std::move(b)};
}

// `bool(value)`, raising what `__bool__` raises.
inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    check(result >= 0);
    return result == 1;
}

// `needle in haystack`.
inline bool contains(py::handle haystack, py::handle needle) {
    int result = PySequence_Contains(haystack.ptr(), needle.ptr());
    check(result >= 0);
    return result == 1;
}

// `a == b`.
inline bool equal(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    check(result >= 0);
    return result == 1;
}

// `str(value)`, the plain text form; text itself is returned unchanged, and a text subclass gives
// a plain text (py::str would hand the subclass back).
inline py::str text(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(value.ptr())).release());
}

// `float(value)` and `int(value)`: exactly the built-in type, as the built-in gives it (the value
// of a subclass such as numpy.float64 or bool is copied into a plain float or int). pybind11's
// py::float_ and py::int_ would hand a subclass back unchanged.
inline py::object to_float(py::handle value) { return steal(PyNumber_Float(value.ptr())); }
inline py::object to_int(py::handle value) { return steal(PyNumber_Long(value.ptr())); }

inline bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }
inline bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }

// `mapping[key]` with the mapping's own lookup (KeyError and friends as raised).
inline py::object item(py::handle mapping, py::handle key) {
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
inline py::object item(py::handle mapping, const char* key) { return item(mapping, py::str(key)); }

// `mapping[key] = value`.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) == 0);
}
inline void set_item(py::handle mapping, const char* key, py::handle value) {
    set_item(mapping, py::str(key), value);
}

// `key in mapping` for anything with `__contains__`.
inline bool has_key(py::handle mapping, const char* key) { return contains(mapping, py::str(key)); }

// `list(iterable)`.
inline py::list to_list(py::handle iterable) {
    return py::reinterpret_steal<py::list>(steal(PySequence_List(iterable.ptr())).release());
}

// `format` (a PyUnicode_FromFormat text with one %U) filled with `value` as an f-string shows
// it: format(value).
inline py::object formatted(const char* format, py::handle value) {
    py::object shown = steal(PyObject_Format(value.ptr(), nullptr));
    return steal(PyUnicode_FromFormat(format, shown.ptr()));
}

// How the interpreter names a callable in its messages: "module.qualname()".
inline py::object function_description(py::handle function) {
    py::object qualname = py::getattr(function, "__qualname__", py::none());
    if (!is_text(qualname)) return text(py::type::of(function).attr("__name__")) + py::str(" object");
    py::object module = py::getattr(function, "__module__", py::none());
    if (is_text(module) && !equal(module, py::str("builtins")))
        return module + py::str(".") + qualname + py::str("()");
    return qualname + py::str("()");
}

// `function(**mapping)`: each entry of the mapping as a keyword argument.
inline py::object call_with_keywords(py::handle function, py::handle mapping) {
    py::dict keywords;
    if (!PyDict_Check(mapping.ptr()) && !py::hasattr(mapping, "keys")) {
        py::object name = function_description(function);
        raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", name.ptr(),
              Py_TYPE(mapping.ptr())->tp_name);
    }
    check(PyDict_Merge(keywords.ptr(), mapping.ptr(), 1) == 0);
    return steal(PyObject_Call(function.ptr(), py::tuple().ptr(), keywords.ptr()));
}

}  // namespace rt
