// The one place that includes Python.h. Everything that talks to the interpreter includes this
// header instead, so the size-type convention and version shims stay in one spot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#if PY_VERSION_HEX < 0x030A0000
#error "tracker needs CPython 3.10 or newer"
#endif
