// Threads that the interpreter ends while it finalizes. During finalization CPython 3.10 to 3.13
// ends a daemon thread that asks for the interpreter lock with pthread_exit, a forced unwind
// through whatever frames the thread is in. A Python frame simply stops there; a C++ frame of
// this module would run its destructors and clean-ups, and those release Python objects without
// the lock while the main thread frees the interpreter (or abort the process, for a catch-all).
//
// Each extension module is linked with `--wrap=__gxx_personality_v0` and
// `--wrap=__gcc_personality_v0`, so that the frames of its own code (pybind11's included) consult
// these routines instead of the runtime's. Both are needed: with link-time optimisation GCC gives
// some C++ functions with clean-ups the C personality. For a forced unwind while the interpreter
// finalizes they tell the unwinder to pass the frame by: the thread ends as a thread in Python
// code does, running nothing of ours on the way. Every other unwind, a forced one outside
// finalization included, is the runtime's as usual.
// CMakeLists.txt compiles this file, and links with the options, where the linker has them (Linux).

#include <Python.h>
#include <unwind.h>

namespace {

// Whether the unwinder should pass a frame of ours by without looking at its tables.
bool passes_by(_Unwind_Action actions) {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    return (actions & _UA_FORCE_UNWIND) && finalizing;
}

}  // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);
_Unwind_Reason_Code __real___gcc_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
    if (passes_by(actions)) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

_Unwind_Reason_Code __wrap___gcc_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
    if (passes_by(actions)) return _URC_CONTINUE_UNWIND;
    return __real___gcc_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
