// The runtime every extension module includes first: pybind11, `py`, and the helpers that make
// C++ functions look and behave like the Python functions of a module.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace pybind11::literals;

#include "runtime/context.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/interpreter_errors.hpp"
#include "runtime/module.hpp"
#include "runtime/values.hpp"
#include "runtime/build_log.hpp"
#include "runtime/yielding.hpp"
