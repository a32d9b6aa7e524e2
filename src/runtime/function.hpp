// Function objects: a callable type implemented in C++ that looks and behaves, from Python, like a
// Python function of the module that defines it. It has the usual function attributes
// (__name__, __qualname__, __module__, __doc__, __defaults__, __kwdefaults__, __annotations__,
// __dict__, __globals__), a signature that inspect.signature reads, the descriptor protocol (so it
// binds as a method) and an optional closure value. Arguments are bound by position or keyword
// with defaults, *args and **kwargs, and annotated parameters are checked before the body runs.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/interpreter_errors.hpp"
#include "runtime/values.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

enum class Kind : unsigned char { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

// What the runtime does with an argument before the body runs (and, for "str" and "list[...]",
// with the result after it). `Auto` derives it from the
// annotation text: "str", "bytes", "int", "tuple[...]" and "dict[...]" accept exactly that type,
// "float" takes any real number as a float, "bool" takes any value's truth; anything else
// (a union, Any, a record type, no annotation) accepts every value.
enum class Check : unsigned char { Auto, None, Str, Bytes, Int, Tuple, Dict, Float, Truth, List };

struct Param {
    const char* name;
    const char* annotation = nullptr;
    py::object default_value{};  // a null handle: the parameter is required
    Kind kind = Kind::PositionalOrKeyword;
    Check check = Check::Auto;
};

inline Param param(const char* name, const char* annotation = nullptr) {
    return Param{name, annotation};
}
inline Param param(const char* name, const char* annotation, py::object default_value) {
    return Param{name, annotation, std::move(default_value)};
}
inline Param keyword_only(const char* name, const char* annotation = nullptr,
                          py::object default_value = {}) {
    return Param{name, annotation, std::move(default_value), Kind::KeywordOnly};
}
inline Param var_positional(const char* name, const char* annotation = nullptr) {
    return Param{name, annotation, {}, Kind::VarPositional};
}
inline Param var_keyword(const char* name, const char* annotation = nullptr) {
    return Param{name, annotation, {}, Kind::VarKeyword};
}
// An annotated parameter whose value is taken as it comes.
inline Param unchecked(Param p) {
    p.check = Check::None;
    return p;
}

class Frame;
using Impl = py::object (*)(Frame&);

// Everything needed to create one function object.
struct Def {
    const char* name;
    Impl impl;
    std::vector<Param> params{};
    const char* returns = nullptr;   // return annotation text
    const char* doc = nullptr;       // docstring
    const char* qualname = nullptr;  // defaults to name
};

namespace detail {

inline constexpr std::size_t kMaxParams = 16;

struct ParamInfo {
    py::str name;
    Kind kind;
    Check check;
};

struct Spec {
    std::string name;
    std::string qualname;
    Impl impl;
    std::vector<ParamInfo> params;
    Py_ssize_t n_positional = 0;  // leading positional-or-keyword parameters
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    Check returns = Check::None;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Spec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* globals;      // the defining module's dict
    PyObject* closure;      // any value the body needs, or NULL
    PyObject* dict;
    PyObject* weakrefs;
};

inline Check check_of(const char* annotation) {
    if (annotation == nullptr) return Check::None;
    std::string_view text(annotation);
    if (text.find('|') != std::string_view::npos) return Check::None;
    auto base = text.substr(0, text.find('['));
    bool generic_ok = base.size() == text.size() || text.back() == ']';
    if (!generic_ok) return Check::None;
    if (text == "str") return Check::Str;
    if (text == "bytes") return Check::Bytes;
    if (text == "int") return Check::Int;
    if (text == "float") return Check::Float;
    if (text == "bool") return Check::Truth;
    if (base == "tuple") return Check::Tuple;
    if (base == "dict") return Check::Dict;
    if (base == "list") return Check::List;
    return Check::None;
}

inline PyTypeObject* exact_type_of(Check check) {
    switch (check) {
        case Check::Str: return &PyUnicode_Type;
        case Check::Bytes: return &PyBytes_Type;
        case Check::Int: return &PyLong_Type;
        case Check::Tuple: return &PyTuple_Type;
        case Check::Dict: return &PyDict_Type;
        default: return nullptr;
    }
}

}  // namespace detail

// The bound arguments of one call, in parameter order, and the function's surroundings.
class Frame {
   public:
    explicit Frame(detail::FunctionObject* fn) : fn_(fn) {}

    py::handle operator[](std::size_t i) const { return values_[i]; }
    // A float parameter, already converted.
    double real(std::size_t i) const { return PyFloat_AS_DOUBLE(values_[i].ptr()); }
    // A bool parameter: the truth of what was passed.
    bool flag(std::size_t i) const { return values_[i].ptr() == Py_True; }

    // A module global, looked up at each use so that replacing it in the module takes effect
    // at the next call; builtins come second, as for Python code.
    py::object global(const char* name) const {
        PyObject* value = PyDict_GetItemString(fn_->globals, name);
        if (value == nullptr) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
        if (value == nullptr) raise(PyExc_NameError, "name '%.200s' is not defined", name);
        return py::reinterpret_borrow<py::object>(value);
    }
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(fn_->globals); }
    py::handle closure() const { return fn_->closure ? fn_->closure : Py_None; }
    py::handle function() const { return reinterpret_cast<PyObject*>(fn_); }
    // The name the function was defined with, as a Python function's code object keeps it.
    const char* name() const { return fn_->spec->name.c_str(); }

   private:
    friend void bind_arguments(Frame&, PyObject* const*, Py_ssize_t, PyObject*);
    detail::FunctionObject* fn_;
    std::array<py::object, detail::kMaxParams> values_{};
};

// Adds the function of `f` to the traceback of `error`, at the source line `where`, as the
// interpreter adds the frame of a Python function that an error passes through. A handler that
// looks at the traceback (a context manager's __exit__, traceback.print_exc) so gets a real one,
// also for an error that compiled code raised itself and that has none yet.
inline py::error_already_set passed_through(const Frame& f, py::error_already_set error,
                                            const std::source_location& where) {
    int line = static_cast<int>(where.line());
#if PY_VERSION_HEX < 0x030D0000
    error.restore();
    _PyTraceback_Add(f.name(), where.file_name(), line);
#else
    PyCodeObject* code = PyCode_NewEmpty(where.file_name(), f.name(), line);
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, f.globals().ptr(), nullptr) : nullptr;
    Py_XDECREF(code);
    if (frame == nullptr) {
        PyErr_Clear();  // the error keeps the traceback it has
        return error;
    }
    error.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
#endif
    return py::error_already_set();
}

namespace detail {

[[noreturn]] inline void raise_positional_count(const Spec& spec, Py_ssize_t n_required,
                                                Py_ssize_t given) {
    Py_ssize_t n_max = spec.n_positional;
    bool exact = n_required == n_max && spec.var_positional < 0;
    Py_ssize_t expected = given < n_required ? n_required : n_max;
    const char* more_or_less = given < n_required ? "at least" : "at most";
    if (exact) more_or_less = "exactly";
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
          spec.name.c_str(), more_or_less, expected, expected == 1 ? "" : "s", given);
}

inline Py_ssize_t find_keyword(const Spec& spec, PyObject* key) {
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const ParamInfo& p = spec.params[i];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) continue;
        if (p.name.ptr() == key) return static_cast<Py_ssize_t>(i);
    }
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const ParamInfo& p = spec.params[i];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) continue;
        if (equal(p.name, key)) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// The names of the parameters that can be given by keyword, in order.
inline py::list keyword_names(const Spec& spec) {
    py::list names;
    for (const ParamInfo& p : spec.params)
        if (p.kind != Kind::VarPositional && p.kind != Kind::VarKeyword) names.append(p.name);
    return names;
}

inline void convert_and_check(const ParamInfo& p, py::object& value) {
    switch (p.check) {
        case Check::Float:
            if (!PyFloat_CheckExact(value.ptr())) {
                double d = PyFloat_AsDouble(value.ptr());
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                value = py::float_(d);
            }
            return;
        case Check::Truth:
            value = py::bool_(truth(value));
            return;
        case Check::Str:
        case Check::Bytes:
        case Check::Int:
        case Check::Tuple:
        case Check::Dict: {
            PyTypeObject* type = exact_type_of(p.check);
            if (Py_TYPE(value.ptr()) != type) raise_argument_type(p.name.ptr(), type, value);
            return;
        }
        default: return;
    }
}

}  // namespace detail

inline void bind_arguments(Frame& frame, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    using namespace detail;
    FunctionObject* fn = frame.fn_;
    const Spec& spec = *fn->spec;
    auto& values = frame.values_;
    Py_ssize_t n_pos = spec.n_positional;
    // The defaults as they are at the call: matching a keyword runs the key's `__eq__`, which may
    // replace __defaults__ and __kwdefaults__ before they are read.
    py::object defaults = py::reinterpret_borrow<py::object>(fn->defaults);
    py::object kwdefaults = py::reinterpret_borrow<py::object>(fn->kwdefaults);
    Py_ssize_t n_defaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    Py_ssize_t default_offset = n_pos - n_defaults;  // parameter index of defaults[0]
    Py_ssize_t first_default = default_offset > 0 ? default_offset : 0;

    if (nargs > n_pos && spec.var_positional < 0) raise_positional_count(spec, first_default, nargs);
    Py_ssize_t taken = nargs < n_pos ? nargs : n_pos;
    for (Py_ssize_t i = 0; i < taken; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (spec.var_positional >= 0) {
        Py_ssize_t extra = nargs - taken;
        py::tuple rest(extra);
        for (Py_ssize_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(rest.ptr(), i, py::reinterpret_borrow<py::object>(args[taken + i]).release().ptr());
        values[spec.var_positional] = std::move(rest);
    }
    if (spec.var_keyword >= 0) values[spec.var_keyword] = py::dict();

    Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key))
            raise(PyExc_TypeError, "%.200s() keywords must be strings", spec.qualname.c_str());
        Py_ssize_t index = find_keyword(spec, key);
        if (index < 0) {
            if (spec.var_keyword < 0)
                raise_unexpected_keyword(spec.qualname.c_str(), keyword_names(spec), key);
            check(PyDict_SetItem(values[spec.var_keyword].ptr(), key, value) == 0);
        } else if (values[index]) {
            raise(PyExc_TypeError, "%.200s() got multiple values for argument '%U'",
                  spec.qualname.c_str(), key);
        } else {
            values[index] = py::reinterpret_borrow<py::object>(value);
        }
    }

    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        if (values[i]) continue;
        if (i < first_default) raise_positional_count(spec, first_default, i);
        values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), i - default_offset));
    }
    for (std::size_t i = n_pos; i < spec.params.size(); ++i) {
        const ParamInfo& p = spec.params[i];
        if (p.kind != Kind::KeywordOnly || values[i]) continue;
        PyObject* fallback = kwdefaults ? PyDict_GetItemWithError(kwdefaults.ptr(), p.name.ptr()) : nullptr;
        if (fallback == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_TypeError, "%.200s() needs keyword-only argument %U", spec.name.c_str(),
                  p.name.ptr());
        }
        values[i] = py::reinterpret_borrow<py::object>(fallback);
    }

    for (std::size_t i = 0; i < spec.params.size(); ++i) convert_and_check(spec.params[i], values[i]);
}

namespace detail {

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    // Every call is one level of recursion, as for a Python function, so that runaway
    // recursion through these functions raises RecursionError before the stack runs out.
    if (!enter_recursive_call(" while calling a Python object")) return nullptr;
    PyObject* result = nullptr;
    try {
        Frame frame(fn);
        bind_arguments(frame, args, PyVectorcall_NARGS(nargsf), kwnames);
        py::object value = fn->spec->impl(frame);
        if (!value) value = py::none();
        if (fn->spec->returns == Check::Str) value = expect_str(std::move(value));
        if (fn->spec->returns == Check::List) value = expect_list(std::move(value));
        result = value.release().ptr();
    } VELMORA_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception();
        result = nullptr;
    }
    leave_recursive_call();
    return result;
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    // The name and the qualified name are texts, which hold no references, and stay set until
    // the object goes: __name__, __qualname__ and repr() read them without a check.
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    delete fn->spec;
    fn->spec = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* function_repr(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Setters that refuse a value of the wrong type with the interpreter's own messages.
inline int set_text(PyObject** slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

inline int set_optional(PyObject** slot, PyObject* value, int (*is_type)(PyObject*),
                        const char* message) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !is_type(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

inline int is_tuple(PyObject* o) { return PyTuple_Check(o); }
inline int is_dict_object(PyObject* o) { return PyDict_Check(o); }

inline PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
inline int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value,
                    "__name__ must be set to a string object");
}
inline PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
inline int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value,
                    "__qualname__ must be set to a string object");
}
inline PyObject* get_doc(PyObject* self, void*) {
    PyObject* doc = reinterpret_cast<FunctionObject*>(self)->doc;
    return Py_NewRef(doc ? doc : Py_None);
}
inline int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_XNewRef(value));
    return 0;
}
inline PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = reinterpret_cast<FunctionObject*>(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}
inline int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&reinterpret_cast<FunctionObject*>(self)->defaults, value, is_tuple,
                        "__defaults__ must be set to a tuple object");
}
inline PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = reinterpret_cast<FunctionObject*>(self)->kwdefaults;
    return Py_NewRef(kwdefaults ? kwdefaults : Py_None);
}
inline int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&reinterpret_cast<FunctionObject*>(self)->kwdefaults, value,
                        is_dict_object, "__kwdefaults__ must be set to a dict object");
}
inline PyObject* get_annotations(PyObject* self, void*) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    if (fn->annotations == nullptr && (fn->annotations = PyDict_New()) == nullptr) return nullptr;
    return Py_NewRef(fn->annotations);
}
inline int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional(&reinterpret_cast<FunctionObject*>(self)->annotations, value,
                        is_dict_object, "__annotations__ must be set to a dict object");
}

// inspect.Signature built from the current parameters, defaults and annotations, as inspect
// would read them from a Python function.
inline PyObject* get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    try {
        // Builds the signature with Python code, which may need more stack than is left.
        RecursionGuard guard(" while calling a Python object");
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::dict annotations = py::reinterpret_steal<py::dict>(get_annotations(self, nullptr));
        if (!annotations) throw py::error_already_set();
        const Spec& spec = *fn->spec;
        // Held for the whole loop: reading an annotation may run code that replaces them.
        py::object defaults = py::reinterpret_borrow<py::object>(fn->defaults);
        py::object kwdefaults = py::reinterpret_borrow<py::object>(fn->kwdefaults);
        Py_ssize_t n_defaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
        Py_ssize_t first_default = spec.n_positional - n_defaults;
        static const char* kind_names[] = {"POSITIONAL_OR_KEYWORD", "KEYWORD_ONLY",
                                           "VAR_POSITIONAL", "VAR_KEYWORD"};
        py::list params;
        for (std::size_t i = 0; i < spec.params.size(); ++i) {
            const ParamInfo& p = spec.params[i];
            py::object default_value = empty;
            Py_ssize_t at = static_cast<Py_ssize_t>(i);
            if (p.kind == Kind::PositionalOrKeyword && at >= first_default && at < spec.n_positional)
                default_value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), at - first_default));
            if (p.kind == Kind::KeywordOnly && kwdefaults) {
                PyObject* found = PyDict_GetItemWithError(kwdefaults.ptr(), p.name.ptr());
                if (found) default_value = py::reinterpret_borrow<py::object>(found);
                else if (PyErr_Occurred()) throw py::error_already_set();
            }
            py::object annotation = empty;
            if (annotations.contains(p.name)) annotation = annotations[p.name];
            params.append(Parameter(p.name, Parameter.attr(kind_names[static_cast<int>(p.kind)]),
                                    py::arg("default") = default_value,
                                    py::arg("annotation") = annotation));
        }
        py::object returns = inspect.attr("Signature").attr("empty");
        if (annotations.contains("return")) returns = annotations["return"];
        return inspect.attr("Signature")(params, py::arg("return_annotation") = returns)
            .release()
            .ptr();
    } VELMORA_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Pickled and copied like a Python function: by reference, as the global named by its qualified
// name in its module (copy.copy and copy.deepcopy then return the function itself).
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

inline PyTypeObject* function_type() {
    // One type per extension module (this header is compiled into each of them).
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
            {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
            {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
            {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyGetSetDef getset[] = {
            {"__name__", get_name, set_name, nullptr, nullptr},
            {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
            {"__doc__", get_doc, set_doc, nullptr, nullptr},
            {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
            {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
            {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
            {"__signature__", get_signature, nullptr, nullptr, nullptr},
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMethodDef methods[] = {
            {"__reduce__", function_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
            {Py_tp_members, members},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "velmora.function",
            sizeof(FunctionObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject* created = PyType_FromSpec(&spec);
        if (created == nullptr) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(created);
    }();
    return type;
}

inline Spec* make_spec(const Def& def) {
    auto* spec = new Spec{def.name, def.qualname ? def.qualname : def.name, def.impl, {}};
    spec->returns = check_of(def.returns);
    if (def.params.size() > kMaxParams) {
        delete spec;
        throw std::logic_error("too many parameters");
    }
    for (const Param& p : def.params) {
        Check check = p.check == Check::Auto ? check_of(p.annotation) : p.check;
        Py_ssize_t at = static_cast<Py_ssize_t>(spec->params.size());
        if (p.kind == Kind::PositionalOrKeyword) spec->n_positional = at + 1;
        if (p.kind == Kind::VarPositional) spec->var_positional = at;
        if (p.kind == Kind::VarKeyword) spec->var_keyword = at;
        py::str name(p.name);
        PyUnicode_InternInPlace(&name.ptr());
        spec->params.push_back(ParamInfo{std::move(name), p.kind, check});
    }
    return spec;
}

}  // namespace detail

// Creates a function object of the module whose namespace is `globals`. `closure` is any value
// the body reads back through Frame::closure().
inline py::object make_function(const Def& def, py::dict globals, py::object closure = {}) {
    using namespace detail;
    PyTypeObject* type = function_type();
    py::object self = steal(type->tp_alloc(type, 0));
    auto* fn = reinterpret_cast<FunctionObject*>(self.ptr());
    fn->vectorcall = function_vectorcall;
    fn->spec = make_spec(def);
    fn->name = py::str(def.name).release().ptr();
    fn->qualname = py::str(fn->spec->qualname).release().ptr();
    fn->module = globals.contains("__name__") ? py::object(globals["__name__"]).release().ptr()
                                              : py::none().release().ptr();
    fn->doc = def.doc ? py::str(def.doc).release().ptr() : py::none().release().ptr();
    fn->globals = globals.release().ptr();
    fn->closure = closure ? closure.release().ptr() : nullptr;

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const Param& p : def.params) {
        if (p.annotation) annotations[p.name] = py::str(p.annotation);
        if (!p.default_value) continue;
        if (p.kind == Kind::KeywordOnly) kwdefaults[p.name] = p.default_value;
        else defaults.append(p.default_value);
    }
    if (def.returns) annotations["return"] = py::str(def.returns);
    if (!defaults.empty()) fn->defaults = py::tuple(defaults).release().ptr();
    if (!kwdefaults.empty()) fn->kwdefaults = kwdefaults.release().ptr();
    fn->annotations = annotations.release().ptr();
    return self;
}

}  // namespace rt
