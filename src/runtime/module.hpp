// Module bodies: binding imports and defining functions in a module's namespace, in the order a
// Python module body would run them.
#pragma once

#include "runtime/function.hpp"

#include <initializer_list>

namespace rt {

// `getattr(source, attr)` for `from source import attr`, as the interpreter does it: a submodule
// already imported under that name also counts, and a missing name is an ImportError that names
// the module and its file (its `name` and `path` attributes set).
inline py::object import_attribute(const py::object& source, const char* attr) {
    PyObject* value = PyObject_GetAttrString(source.ptr(), attr);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object module_name = py::getattr(source, "__name__", py::none());
    if (is_text(module_name)) {
        py::object full = steal(PyUnicode_FromFormat("%U.%s", module_name.ptr(), attr));
        PyObject* submodule = PyImport_GetModule(full.ptr());
        if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::str name(attr);
    py::object shown = is_text(module_name) ? module_name : py::str("<unknown module name>");
    py::object path = py::getattr(source, "__file__", py::none());
    py::object message =
        is_text(path)
            ? steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(),
                                         shown.ptr(), path.ptr()))
            : steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                         name.ptr(), shown.ptr()));
    PyErr_SetImportError(message.ptr(), module_name.ptr(), is_text(path) ? path.ptr() : nullptr);
    throw py::error_already_set();
}

// `from name import attr` run inside a function of the module whose namespace is `globals`.
inline py::object import_from(const py::dict& globals, const char* name, const char* attr) {
    py::tuple fromlist = py::make_tuple(attr);
    py::object source =
        steal(PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, fromlist.ptr(), 0));
    return import_attribute(source, attr);
}

class Module {
   public:
    explicit Module(py::module_ module)
        : module_(std::move(module)),
          globals_(py::reinterpret_borrow<py::dict>(module_.attr("__dict__"))) {}

    // `import name` binds the top-level package; `import name as alias` binds `name` itself.
    py::object import(const char* name, const char* alias = nullptr) {
        if (alias == nullptr) {
            py::object top = steal(PyImport_ImportModuleLevel(name, globals_.ptr(), nullptr, nullptr, 0));
            std::string_view dotted(name);
            set(std::string(dotted.substr(0, dotted.find('.'))).c_str(), top);
            return top;
        }
        py::object module = py::module_::import(name);
        set(alias, module);
        return module;
    }

    // `from name import a, b` (`level` 1 for a sibling module of this package).
    void from_import(const char* name, std::initializer_list<const char*> names, int level = 0) {
        py::object source = import_from_source(name, names, level);
        for (const char* attr : names) set(attr, import_attribute(source, attr));
    }

    // `from name import attr as alias`.
    py::object from_import_as(const char* name, const char* attr, const char* alias, int level = 0) {
        py::object value = import_attribute(import_from_source(name, {attr}, level), attr);
        set(alias, value);
        return value;
    }

    py::object get(const char* name) const {
        PyObject* value = PyDict_GetItemString(globals_.ptr(), name);
        if (value == nullptr) raise(PyExc_NameError, "name '%.200s' is not defined", name);
        return py::reinterpret_borrow<py::object>(value);
    }
    void set(const char* name, py::handle value) { check(PyDict_SetItemString(globals_.ptr(), name, value.ptr()) == 0); }
    py::dict globals() const { return globals_; }

    // `def name(...)`: defines the function and binds it under its name.
    py::object def(const Def& d) {
        py::object function = make_function(d, globals_);
        set(d.name, function);
        return function;
    }

    // `@lru_cache()` over `def name(...)`, with the module's own `lru_cache`.
    py::object def_memoised(const Def& d) {
        py::object wrapper = get("lru_cache")()(make_function(d, globals_));
        set(d.name, wrapper);
        return wrapper;
    }

    // `@lru_cache` (applied directly) over `def name(...)`.
    py::object def_memoised_direct(const Def& d) {
        py::object wrapper = get("lru_cache")(make_function(d, globals_));
        set(d.name, wrapper);
        return wrapper;
    }

   private:
    py::object import_from_source(const char* name, std::initializer_list<const char*> names, int level) {
        py::tuple fromlist(names.size());
        std::size_t i = 0;
        for (const char* attr : names) fromlist[i++] = py::str(attr);
        return steal(PyImport_ImportModuleLevel(name, globals_.ptr(), nullptr, fromlist.ptr(), level));
    }

    py::module_ module_;
    py::dict globals_;
};

// True in the main interpreter; otherwise false with ImportError set, in the words CPython uses
// for a module that declares it cannot be loaded in a subinterpreter.
inline bool in_main_interpreter(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyObject* name = PyModule_GetNameObject(module);
    if (name == nullptr) return false;
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name);
    Py_DECREF(name);
    return false;
}

}  // namespace rt

#if PY_VERSION_HEX >= 0x030C0000
#define VELMORA_SINGLE_INTERPRETER_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VELMORA_SINGLE_INTERPRETER_SLOT
#endif

// Defines the initialisation function PyInit_<name> of an extension module with multi-phase
// initialisation: it returns the module definition, and the interpreter then runs `load` on the
// new module. An error of the module body (a failed import, a bad setting) leaves the import
// unchanged, as it would from a Python module body.
// pybind11 sets up its shared state on first use, which the release of every caught Python error
// needs. Set up later, in a call that failed at the recursion limit, that setup would fail in turn
// and recurse until the C stack overflows; so it is set up while the module loads.
// The module body runs as one guarded level: its imports run Python code, which a thread with
// little stack left cannot hold.
// A module is loaded in the main interpreter only: pybind11's shared state and the modules'
// cached objects belong to one interpreter, and a subinterpreter with a lock of its own would
// wait for the main one's. A subinterpreter's import is an ImportError, before anything is set
// up (CPython 3.12 and later refuse it themselves, through the module's slot).
#define VELMORA_MODULE(name, load)                                                              \
    static int velmora_exec_##name(PyObject* module) {                                         \
        try {                                                                                   \
            if (!rt::in_main_interpreter(module)) return -1;                                     \
            py::detail::get_internals();                                                        \
            rt::RecursionGuard guard(" while calling a Python object");                         \
            load(rt::Module(py::reinterpret_borrow<py::module_>(module)));                      \
            return 0;                                                                           \
        }                                                                                       \
        VELMORA_PASS_FORCED_UNWIND                                                              \
        catch (...) {                                                                           \
            rt::set_error_from_current_exception();                                             \
            return -1;                                                                          \
        }                                                                                       \
    }                                                                                           \
    static PyModuleDef_Slot velmora_slots_##name[] = {                                          \
        {Py_mod_exec, reinterpret_cast<void*>(velmora_exec_##name)},                            \
        VELMORA_SINGLE_INTERPRETER_SLOT{0, nullptr}};                                           \
    static PyModuleDef velmora_definition_##name = {                                            \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, velmora_slots_##name,                 \
        nullptr, nullptr, nullptr};                                                             \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                     \
        return PyModuleDef_Init(&velmora_definition_##name);                                    \
    }

