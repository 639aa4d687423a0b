// Support utilities: the logging facade (Logger, _logger, set_logger) and the timing helpers
// (timer, usage_time). Both write through the host's print, looked up when they run.

#include <array>

#include "host/args.hpp"
#include "host/convert.hpp"
#include "host/function.hpp"
#include "host/globals.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

host::Name n_print{"print"};
host::Name n_logger{"_logger"};
host::Name n_time{"time"};
host::Name n_round{"round"};
host::Name n_name{"__name__"};
host::Name n_wraps{"wraps"};
host::Name n_start_time{"start_time"};
host::Name n_end_time{"end_time"};
host::Name n_total_seconds{"total_seconds"};
host::Name n_name_attribute{"name"};

// ---- Logger ---------------------------------------------------------------------------------

// Every level passes its arguments to print unchanged: no prefix, no filtering.
const std::array<host::Param, 1> kLoggerParams{host::object("self")};

template <const char* Level>
host::Ref log_level(const host::Call& call) {
    host::Arg self;
    host::Bound rest;
    host::bind(host::Signature{Level, kLoggerParams, true, true}, call, &self, &rest);
    host::Ref print = host::builtin(n_print);
    return host::check(PyObject_Call(print.get(), rest.star_args.get(), rest.star_kwargs.get()));
}

constexpr char kInfo[] = "info";
constexpr char kError[] = "error";
constexpr char kDebug[] = "debug";
constexpr char kCritical[] = "critical";

const std::array<host::FunctionDef, 4> kLoggerMethods{{
    {"info", "Logger.info", log_level<kInfo>},
    {"error", "Logger.error", log_level<kError>},
    {"debug", "Logger.debug", log_level<kDebug>},
    {"critical", "Logger.critical", log_level<kCritical>},
}};

host::Ref set_logger(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("logger")};
    auto args = host::parse(params, "set_logger", call);
    host::set_global(n_logger, args[0].object);
    return host::none();
}

// ---- timer ----------------------------------------------------------------------------------

double wall_clock_seconds() {
    host::Ref time_module = host::global(n_time);
    host::Ref clock = host::get_attr(time_module.get(), n_time);
    host::Ref now = host::check(PyObject_CallNoArgs(clock.get()));
    return host::to_double(now.get());
}

// The wrapper that timer returns: times one call of the wrapped function and prints
// "name: milliseconds ms", the milliseconds rounded to 5 places by the host's round.
host::Ref function_timer(const host::Call& call) {
    PyObject* function = host::function_data(call.self);
    const Py_ssize_t nargs = call.nargs;
    const double t0 = wall_clock_seconds();
    host::Ref result = host::check(
        PyObject_Vectorcall(function, call.args, static_cast<size_t>(nargs), call.kwnames));
    const double t1 = wall_clock_seconds();
    host::Ref elapsed = host::from_double((t1 - t0) * 1000);
    host::Ref places = host::from_int(5);
    host::Ref round = host::builtin(n_round);
    host::Ref rounded = host::check(
        PyObject_CallFunctionObjArgs(round.get(), elapsed.get(), places.get(), nullptr));
    host::Ref name = host::get_attr(function, n_name);
    host::Ref line = host::check(PyUnicode_FromFormat("%S: %S ms", name.get(), rounded.get()));
    deps::print(line.get());
    return result;
}

constexpr char kTimerDoc[] = "\n    装饰器 打印函数时间时间\n    ";

host::Ref timer(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("function")};
    auto args = host::parse(params, "timer", call);
    PyObject* function = args[0].object;
    host::Ref wrapper = host::make_function(
        {"function_timer", "timer.<locals>.function_timer", function_timer}, function);
    host::Ref wraps = host::global(n_wraps);
    host::Ref decorator = host::check(PyObject_CallOneArg(wraps.get(), function));
    return host::check(PyObject_CallOneArg(decorator.get(), wrapper.get()));
}

// ---- usage_time -----------------------------------------------------------------------------

host::Ref usage_time_init(const host::Call& call) {
    static const std::array<host::Param, 2> params{
        host::object("self"), host::exact("name", &PyUnicode_Type, true, false)};
    auto args = host::parse(params, "__init__", call);
    PyObject* name = args[1].or_else(Py_None);
    host::Ref label = name == Py_None ? host::from_text("Timer") : host::Ref::borrow(name);
    host::check_status(PyObject_SetAttr(args[0].object, n_name_attribute.get(), label.get()));
    return host::none();
}

host::Ref usage_time_enter(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto args = host::parse(params, "__enter__", call);
    host::Ref start = deps::now();
    host::check_status(PyObject_SetAttr(args[0].object, n_start_time.get(), start.get()));
    return host::Ref::borrow(args[0].object);
}

// Prints "name: millisecondsms" (total seconds of the difference times 1000, unrounded) and
// returns None, so an exception raised in the block goes on after the line.
host::Ref usage_time_exit(const host::Call& call) {
    static const std::array<host::Param, 4> params{host::object("self"), host::object("exc_type"),
                                                   host::object("exc_val"), host::object("exc_tb")};
    auto args = host::parse(params, "__exit__", call);
    PyObject* self = args[0].object;
    host::Ref end = deps::now();
    host::check_status(PyObject_SetAttr(self, n_end_time.get(), end.get()));
    host::Ref end_time = host::get_attr(self, n_end_time);
    host::Ref start_time = host::get_attr(self, n_start_time);
    host::Ref duration = host::check(PyNumber_Subtract(end_time.get(), start_time.get()));
    host::Ref total = host::check(PyObject_CallMethodNoArgs(duration.get(), n_total_seconds.get()));
    host::Ref thousand = host::from_int(1000);
    host::Ref milliseconds = host::check(PyNumber_Multiply(total.get(), thousand.get()));
    host::Ref name = host::get_attr(self, n_name_attribute);
    host::Ref empty = host::from_text("");
    host::Ref label = host::check(PyObject_Format(name.get(), empty.get()));
    host::Ref value = host::check(PyObject_Format(milliseconds.get(), empty.get()));
    host::Ref line = host::check(PyUnicode_FromFormat("%U: %Ums", label.get(), value.get()));
    deps::print(line.get());
    return host::none();
}

const std::array<host::FunctionDef, 3> kUsageTimeMethods{{
    {"__init__", "usage_time.__init__", usage_time_init},
    {"__enter__", "usage_time.__enter__", usage_time_enter},
    {"__exit__", "usage_time.__exit__", usage_time_exit},
}};

}  // namespace

void init_support(ModuleState&) {
    host::Ref logger_class = host::make_class("Logger", kLoggerMethods);
    host::set_global("Logger", logger_class.get());
    host::Ref logger = host::check(PyObject_CallNoArgs(logger_class.get()));
    host::set_global(n_logger, logger.get());
    host::add_function({"set_logger", nullptr, set_logger});
    host::add_function({"timer", nullptr, timer, kTimerDoc});
    host::Ref usage_time = host::make_class("usage_time", kUsageTimeMethods);
    host::set_global("usage_time", usage_time.get());
}

}  // namespace tracker
