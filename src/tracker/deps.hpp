// The host facilities the module's code calls, looked up at call time in the module namespace
// where dependencies.cpp binds them (`np`, `datetime`, `_logger`) or among the builtins
// (`print`): the host may rebind any of them between calls, and the module then uses the new
// one, as code looking them up by name would.
#pragma once

#include "capi/ref.hpp"

namespace tracker::deps {

// The module's `np` (NumPy, as imported at load).
capi::Ref np();
// datetime.now() through the module's `datetime`.
capi::Ref now();
// print(object) and print(text) through the builtins.
void print(PyObject* object);
void print(const char* text);
// _logger.error(message) through the module's current logger.
void log_error(PyObject* message);

}  // namespace tracker::deps
