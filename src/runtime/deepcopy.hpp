// Deep copies of plain data (what a YAML safe loader gives) in C++, with the result and the
// sharing of the standard library's copy.deepcopy: exact dicts and lists are copied, exact
// texts, numbers, truth values and None are kept, an object met twice is copied once, and every
// other object is handed to copy.deepcopy together with the memo of the copy in progress.
// A long copy lets other threads run meanwhile (runtime/yielding.hpp).
#pragma once

#include "runtime/errors.hpp"
#include "runtime/yielding.hpp"

#include <unordered_map>
#include <vector>

namespace rt {

namespace detail {

// Keeps the containers of a copy in progress out of the cyclic garbage collector's lists, so
// that collections do not traverse them again and again while the copy grows, and gives them
// back to the collector when the copy is done (or fails). The collector's switch (gc.enable,
// gc.disable) is process-wide and belongs to the program, so it is left alone.
class UntrackedWhileCopying {
   public:
    UntrackedWhileCopying() = default;
    ~UntrackedWhileCopying() {
        // Code run meanwhile (a __deepcopy__ hook) may have tracked one again.
        for (PyObject* container : held_)
            if (!PyObject_GC_IsTracked(container)) PyObject_GC_Track(container);
    }
    UntrackedWhileCopying(const UntrackedWhileCopying&) = delete;
    UntrackedWhileCopying& operator=(const UntrackedWhileCopying&) = delete;

    // Untracks `container` if the collector tracks it: a list always, a dict once it holds an
    // object that may be tracked (the interpreter's own rule, so the finished copy is tracked
    // as copy.deepcopy's would be). The caller keeps it alive until this object is gone.
    void hold(PyObject* container) {
        if (!PyObject_GC_IsTracked(container)) return;
        held_.push_back(container);
        PyObject_GC_UnTrack(container);
    }

   private:
    std::vector<PyObject*> held_;  // borrowed
};

class DeepCopier {
   public:
    py::object copy(py::handle value) {
        PyObject* v = value.ptr();
        if (is_atomic(v)) return py::reinterpret_borrow<py::object>(value);
        if (PyObject* found = remembered(v)) return py::reinterpret_borrow<py::object>(found);
        if (PyDict_CheckExact(v)) return copy_dict(value);
        if (PyList_CheckExact(v)) return copy_list(value);
        return copy_other(value);
    }

   private:
    static bool is_atomic(PyObject* v) {
        return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
               PyFloat_CheckExact(v) || PyBool_Check(v);
    }

    // The copy made earlier of `original`, or NULL (borrowed).
    PyObject* remembered(PyObject* original) {
        if (!python_memo_) {
            auto it = memo_.find(original);
            return it == memo_.end() ? nullptr : it->second;
        }
        py::object key = steal(PyLong_FromVoidPtr(original));
        PyObject* found = PyDict_GetItemWithError(python_memo_.ptr(), key.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return found;
    }

    // Records `copy` as the copy of `original`; both are kept alive for the whole copy, so an
    // address cannot be reused by another object while the memo refers to it.
    void remember(PyObject* original, const py::object& copy) {
        kept_.push_back(py::reinterpret_borrow<py::object>(original));
        kept_.push_back(copy);
        if (!python_memo_) {
            memo_[original] = copy.ptr();
            return;
        }
        py::object key = steal(PyLong_FromVoidPtr(original));
        check(PyDict_SetItem(python_memo_.ptr(), key.ptr(), copy.ptr()) == 0);
    }

    py::object copy_dict(py::handle source) {
        RecursionGuard guard(" while deep-copying an object");
        py::dict result;
        remember(source.ptr(), result);
        Py_ssize_t size = PyDict_GET_SIZE(source.ptr());
        Py_ssize_t left = size;
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(source.ptr(), &position, &key, &value)) {
            // Code that runs meanwhile (a __deepcopy__ hook, another thread) may change the
            // dict. As in a Python loop over its items, a change of size fails below, and keys
            // moved to its end fail here instead of being copied again and again.
            if (left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            yielding_.yield_point();
            // `y[deepcopy(k, memo)] = deepcopy(v, memo)` copies the value first.
            py::object value_copy = copy(v);
            py::object key_copy = copy(k);
            check(PyDict_SetItem(result.ptr(), key_copy.ptr(), value_copy.ptr()) == 0);
            if (PyDict_GET_SIZE(source.ptr()) != size)
                raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        untracked_.hold(result.ptr());
        return result;
    }

    py::object copy_list(py::handle source) {
        RecursionGuard guard(" while deep-copying an object");
        py::list result;
        remember(source.ptr(), result);
        untracked_.hold(result.ptr());
        // The list is read afresh at each index, as a Python loop over it would.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(source.ptr(), i));
            yielding_.yield_point();
            py::object item_copy = copy(item);
            check(PyList_Append(result.ptr(), item_copy.ptr()) == 0);
        }
        return result;
    }

    // Anything else goes to copy.deepcopy, which reads and fills the same memo.
    py::object copy_other(py::handle value) {
        if (!python_memo_) {
            python_memo_ = py::dict();
            for (const auto& [original, copy] : memo_) {
                py::object key = steal(PyLong_FromVoidPtr(original));
                check(PyDict_SetItem(python_memo_.ptr(), key.ptr(), copy) == 0);
            }
            memo_.clear();
        }
        py::object deepcopy = py::module_::import("copy").attr("deepcopy");
        return deepcopy(value, python_memo_);
    }

    std::unordered_map<PyObject*, PyObject*> memo_;  // borrowed: `kept_` holds both sides
    std::vector<py::object> kept_;
    py::object python_memo_;  // a dict keyed like copy.deepcopy's memo, made on first need
    Yielding yielding_;
    // Declared after `kept_`, which holds every copied container, so that it gives them back
    // to the collector while they are still alive.
    UntrackedWhileCopying untracked_;
};

}  // namespace detail

// copy.deepcopy(value), done in C++ for plain data.
inline py::object deep_copy(py::handle value) { return detail::DeepCopier().copy(value); }

// `copier(value)`, where `copier` is a module's `deepcopy` global: while it is still the
// standard library's copy.deepcopy, the copy is made in C++ with the same result.
inline py::object deep_copy_with(py::handle copier, py::handle value) {
    PyObject* copy_module = PyImport_GetModule(py::str("copy").ptr());
    if (copy_module == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (copy_module != nullptr) {
        py::object module = py::reinterpret_steal<py::object>(copy_module);
        PyObject* standard = PyObject_GetAttrString(module.ptr(), "deepcopy");
        if (standard == nullptr) PyErr_Clear();
        bool is_standard = standard == copier.ptr();
        Py_XDECREF(standard);
        if (is_standard) return deep_copy(value);
    }
    return copier(value);
}

}  // namespace rt
