// Support utilities: the logging facade (Logger, _logger, set_logger) and the timing helpers
// (timer, usage_time). Both write through the host's print, looked up when they run.

#include <array>

#include "capi/args.hpp"
#include "capi/convert.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

// Each name is resolved when the function that uses it runs, not at import. print and round are
// looked up as builtins, and time and wraps as module globals, so rebinding any of them affects
// the next call.
capi::Name n_print{"print"};
capi::Name n_logger{"_logger"};
capi::Name n_time{"time"};
capi::Name n_round{"round"};
capi::Name n_name{"__name__"};
capi::Name n_wraps{"wraps"};
capi::Name n_start_time{"start_time"};
capi::Name n_end_time{"end_time"};
capi::Name n_total_seconds{"total_seconds"};
capi::Name n_name_attribute{"name"};

// ---- Logger ---------------------------------------------------------------------------------

// Every level passes its arguments to print unchanged: no prefix, no filtering.
const std::array<capi::Param, 1> kLoggerParams{capi::object("self").param};

// There is one instantiation per level, so argument errors name the method. The signature binds
// self, and its two flags gather every other positional and keyword argument into rest. These go
// to print as they came, so logger.info("a", 1, sep="-") prints the same as print("a", 1,
// sep="-").
template <const char* Level>
capi::Ref log_level(const capi::Call& call) {
    capi::Arg self;
    capi::Bound rest;
    capi::bind(capi::Signature{Level, kLoggerParams, true, true}, call, &self, &rest);
    capi::Ref print = capi::builtin(n_print);
    return capi::check(PyObject_Call(print.get(), rest.star_args.get(), rest.star_kwargs.get()));
}

// These are named arrays with linkage because a string literal cannot itself be a template
// argument; each one gives log_level its method name.
constexpr char kInfo[] = "info";
constexpr char kError[] = "error";
constexpr char kDebug[] = "debug";
constexpr char kCritical[] = "critical";

const std::array<capi::FunctionDef, 4> kLoggerMethods{{
    {"info", "Logger.info", log_level<kInfo>},
    {"error", "Logger.error", log_level<kError>},
    {"debug", "Logger.debug", log_level<kDebug>},
    {"critical", "Logger.critical", log_level<kCritical>},
}};

// Rebinds the module global _logger to any object, with no type check. Code that reads _logger
// when it runs then uses the new object; the Logger instance made by init_support is only its
// first value.
capi::Ref set_logger(const capi::Call& call) {
    static const auto kParams = capi::parameters("set_logger", capi::object("logger"));
    const auto [logger] = kParams.bind(call);
    capi::set_global(n_logger, logger);
    return capi::none();
}

// ---- timer ----------------------------------------------------------------------------------

double wall_clock_seconds() {
    // Calls time.time() through the module-global time on every call. An exception from it
    // propagates through check, and to_double converts the result.
    capi::Ref time_module = capi::global(n_time);
    capi::Ref clock = capi::get_attr(time_module.get(), n_time);
    capi::Ref now = capi::check(PyObject_CallNoArgs(clock.get()));
    return capi::to_double(now.get());
}

// The wrapper that timer returns: times one call of the wrapped function and prints
// "name: milliseconds ms", the milliseconds rounded to 5 places by the host's round.
capi::Ref function_timer(const capi::Call& call) {
    // The wrapped function is the data that make_function attached in timer. Positional arguments
    // and keyword names are forwarded unchanged. If the call raises, check throws before the
    // second clock read, so nothing is printed for a failed call.
    PyObject* function = capi::function_data(call.self);
    const Py_ssize_t nargs = call.nargs;
    const double t0 = wall_clock_seconds();
    capi::Ref result = capi::check(
        PyObject_Vectorcall(function, call.args, static_cast<size_t>(nargs), call.kwnames));
    const double t1 = wall_clock_seconds();
    // For example, t1 - t0 = 0.0123456789 s gives 12.3456789 ms, and round(12.3456789, 5) gives
    // 12.34568, printed as "f: 12.34568 ms".
    capi::Ref elapsed = capi::from_double((t1 - t0) * 1000);
    capi::Ref places = capi::from_int(5);
    capi::Ref round = capi::builtin(n_round);
    capi::Ref rounded = capi::check(
        PyObject_CallFunctionObjArgs(round.get(), elapsed.get(), places.get(), nullptr));
    // __name__ is read from the wrapped function on every call. %S formats it and the rounded
    // value with str().
    capi::Ref name = capi::get_attr(function, n_name);
    capi::Ref line = capi::check(PyUnicode_FromFormat("%S: %S ms", name.get(), rounded.get()));
    deps::print(line.get());
    return result;
}

constexpr char kTimerDoc[] = "\n    装饰器 打印函数时间时间\n    ";

// The wrapper is built first, then passed through wraps(function), the module-global decorator
// factory. Its result is what timer returns, and any failure there propagates.
capi::Ref timer(const capi::Call& call) {
    static const auto kParams = capi::parameters("timer", capi::object("function"));
    const auto [function] = kParams.bind(call);
    capi::Ref wrapper = capi::make_function(
        {"function_timer", "timer.<locals>.function_timer", function_timer}, function);
    capi::Ref wraps = capi::global(n_wraps);
    capi::Ref decorator = capi::check(PyObject_CallOneArg(wraps.get(), function));
    return capi::check(PyObject_CallOneArg(decorator.get(), wrapper.get()));
}

// ---- usage_time -----------------------------------------------------------------------------

capi::Ref usage_time_init(const capi::Call& call) {
    static const auto kParams = capi::parameters(
        "__init__", capi::object("self"), capi::exact_or_none("name", &PyUnicode_Type).omittable());
    const auto [self, name] = kParams.bind(call);
    // An omitted name and an explicit None both give "Timer". A str subclass has already been
    // refused by the exact check.
    capi::Ref label = name.or_else(Py_None) == Py_None ? capi::from_text("Timer")
                                                       : capi::Ref::borrow(name.object);
    capi::check_status(PyObject_SetAttr(self, n_name_attribute.get(), label.get()));
    return capi::none();
}

capi::Ref usage_time_enter(const capi::Call& call) {
    static const auto kParams = capi::parameters("__enter__", capi::object("self"));
    const auto [self] = kParams.bind(call);
    // start_time holds whatever deps::now returns. Returning self lets "with usage_time() as t"
    // bind the instance.
    capi::Ref start = deps::now();
    capi::check_status(PyObject_SetAttr(self, n_start_time.get(), start.get()));
    return capi::Ref::borrow(self);
}

// Prints "name: millisecondsms" (total seconds of the difference times 1000, unrounded) and
// returns None, so an exception raised in the block goes on after the line.
capi::Ref usage_time_exit(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("__exit__", capi::object("self"), capi::object("exc_type"),
                         capi::object("exc_val"), capi::object("exc_tb"));
    const auto [self, exc_type, exc_val, exc_tb] = kParams.bind(call);
    // The difference end_time - start_time must have a total_seconds method, as a datetime
    // difference has. Formatting with an empty spec gives str(), so a block of 0.25 s prints
    // "Timer: 250.0ms".
    capi::Ref end = deps::now();
    capi::check_status(PyObject_SetAttr(self, n_end_time.get(), end.get()));
    capi::Ref end_time = capi::get_attr(self, n_end_time);
    capi::Ref start_time = capi::get_attr(self, n_start_time);
    capi::Ref duration = capi::check(PyNumber_Subtract(end_time.get(), start_time.get()));
    capi::Ref total = capi::check(PyObject_CallMethodNoArgs(duration.get(), n_total_seconds.get()));
    capi::Ref thousand = capi::from_int(1000);
    capi::Ref milliseconds = capi::check(PyNumber_Multiply(total.get(), thousand.get()));
    capi::Ref name = capi::get_attr(self, n_name_attribute);
    capi::Ref empty = capi::from_text("");
    capi::Ref label = capi::check(PyObject_Format(name.get(), empty.get()));
    capi::Ref value = capi::check(PyObject_Format(milliseconds.get(), empty.get()));
    capi::Ref line = capi::check(PyUnicode_FromFormat("%U: %Ums", label.get(), value.get()));
    deps::print(line.get());
    return capi::none();
}

const std::array<capi::FunctionDef, 3> kUsageTimeMethods{{
    {"__init__", "usage_time.__init__", usage_time_init},
    {"__enter__", "usage_time.__enter__", usage_time_enter},
    {"__exit__", "usage_time.__exit__", usage_time_exit},
}};

}  // namespace

// Until set_logger runs, _logger is an instance of the Logger class published just before it, so
// its levels print directly. timer is the only function added with a docstring.
void init_support(ModuleState&) {
    capi::Ref logger_class = capi::make_class("Logger", kLoggerMethods);
    capi::set_global("Logger", logger_class.get());
    capi::Ref logger = capi::check(PyObject_CallNoArgs(logger_class.get()));
    capi::set_global(n_logger, logger.get());
    capi::add_function({"set_logger", nullptr, set_logger});
    capi::add_function({"timer", nullptr, timer, kTimerDoc});
    capi::Ref usage_time = capi::make_class("usage_time", kUsageTimeMethods);
    capi::set_global("usage_time", usage_time.get());
}

}  // namespace tracker
