// tessar_mod_zelmo.mod: the mod the host drives.
//
// start_up hands the user's data-service settings to the host, then puts the
// run together: run environment, and for a recorded run the feeder, its
// listeners and one log handler on each host logger.  tear_down delivers
// what is still queued, records how the run ended and takes the run's log
// handlers off the host's loggers again.
#include "core/python/calls.hpp"
#include "core/python/capi.hpp"
#include "core/python/cleanup.hpp"
#include "core/python/module_names.hpp"
#include "core/python/python_class.hpp"

namespace nb = nanobind;
using namespace zelmo;

namespace {

constexpr const char *kLocalTimeFormat = "%Y-%m-%d %H:%M:%S.00"; // ".00": literal zeros

#define NAMES(X)                                                                          \
    X(env) X(mod_config) X(zelmo_env) X(feeder) X(active) X(get_conf) X(config) X(mod)     \
    X(dorrow_data) X(base) X(data_bundle_path) X(path) X(exists) X(now) X(strftime)        \
    X(send_log) X(user_log) X(handlers) X(append) X(event_bus) X(add_listener)             \
    X(ON_LINE_PROFILER_RESULT) X(_on_line_profiler_result) X(_register_event)             \
    X(register_event) X(activate) X(feeds_writer) X(flush) X(save_exception) X(result)     \
    X(failed_flush_time) X(datetime) X(_log_handlers) X(send_quillet)
ZELMO_NAMES(NAMES) n;

#define GLOBALS(IMPORT, IMPORT_AS, FROM, FROM_AS, OWN)                                    \
    IMPORT(datetime) FROM("tessar.interface", AbstractMod) FROM("tessar.events", EVENT)     \
    IMPORT(os) FROM("tessar.utils.logger", user_system_log)                               \
    FROM("tessar_mod_zelmo.feeder.feeder", Feeder)                                        \
    FROM("tessar_mod_zelmo.feeder.quillet", LogHandler)                                   \
    FROM("tessar_mod_zelmo.zelmo_env", ZelmoEnv)
ZELMO_GLOBALS(GLOBALS) g;
nb::handle module_dict; // for the relative import of .conf

// The user setting copied to the host, key by key, in this order.
struct Setting {
    const char *user_key;
    bool in_dorrow_data; // else env.config.base
    const char *host_attribute;
};
constexpr Setting kSettings[] = {
    {"vantix_username", true, "vantix_client_username"},
    {"vantix_password", true, "vantix_client_password"},
    {"vantix_host", true, "vantix_client_addr"},
    {"vantix_port", true, "vantix_client_port"},
    {"bundle_path", false, "data_bundle_path"},
};

nb::object local_now() {
    return call_method(get_attr(g.datetime(), n.datetime), n.now);
}

nb::object stamp(nb::handle now) {
    return call_method(now, n.strftime, nb::str(kLocalTimeFormat));
}

void mod_init(nb::handle self) {
    set_attr(self, n.env, nb::none());
    set_attr(self, n.mod_config, nb::none());
    set_attr(self, n.zelmo_env, nb::none());
    set_attr(self, n.feeder, nb::none());
    set_attr(self, n.active, nb::bool_(false));
    set_attr(self, n._log_handlers, nb::list());
}

nb::object import_get_conf() {
    nb::object fromlist = nb::make_tuple("get_conf");
    nb::object conf = steal_or_throw(PyImport_ImportModuleLevel(
        "conf", module_dict.ptr(), nullptr, fromlist.ptr(), 1));
    return get_attr(conf, n.get_conf);
}

nb::object log_handler_for(nb::handle feeder) {
    return g.LogHandler()(get_attr(feeder, n.send_log), nb::arg("bubble") = true);
}

// --- the run's log handlers ------------------------------------------------------
//
// The host's loggers live as long as the process, and a process may run many
// backtests one after another (a parameter sweep), each with a new mod.  A
// handler left on a logger would stamp every later run's lines with its own
// run's identifiers and keep that run alive, database connection included.
// So each handler start_up appends is remembered in `_log_handlers`, as a
// (handler list, handler) pair, and taken off again by tear_down, or by
// start_up itself when it fails after appending.

// Appends a new handler forwarding to the feeder's send_log to `handlers`,
// and remembers it.
void attach_log_handler(nb::handle self, nb::handle handlers, nb::handle feeder) {
    nb::object handler = log_handler_for(feeder);
    call_method(handlers, n.append, handler);
    nb::object appended = get_attr_or_none(self, n._log_handlers);
    if (!PyList_Check(appended.ptr())) {
        appended = nb::list();
        set_attr(self, n._log_handlers, appended);
    }
    if (PyList_Append(appended.ptr(), nb::make_tuple(handlers, handler).ptr()) < 0)
        throw nb::python_error();
}

// Deletes every entry of `handlers` that is `handler` itself; one already
// gone is no error.  Handlers before and after it keep their order.
void remove_by_identity(nb::handle handlers, nb::handle handler) {
    const Py_ssize_t size = PySequence_Size(handlers.ptr());
    if (size < 0)
        throw nb::python_error();
    for (Py_ssize_t at = size - 1; at >= 0; --at) {
        nb::object entry = steal_or_throw(PySequence_GetItem(handlers.ptr(), at));
        if (entry.is(handler) && PySequence_DelItem(handlers.ptr(), at) < 0)
            throw nb::python_error();
    }
}

// Takes the remembered handlers off their lists and unhooks them from the
// feeder (a copy held elsewhere then forwards nothing and holds nothing of
// the run).  Every pair is attempted; the first error is raised after.
void detach_log_handlers(nb::handle self) {
    nb::object appended = get_attr_or_none(self, n._log_handlers);
    if (!PyList_Check(appended.ptr()) || PyList_Size(appended.ptr()) == 0)
        return;
    set_attr(self, n._log_handlers, nb::list()); // forgotten even when a removal fails
    FirstError steps;
    for (nb::handle pair : appended) {
        nb::handle handlers = tuple_item(pair.ptr(), 0), handler = tuple_item(pair.ptr(), 1);
        steps.attempt([&] { remove_by_identity(handlers, handler); });
        steps.attempt([&] { set_attr(handler, n.send_quillet, nb::none()); });
    }
    steps.raise_first();
}

// Runs `body`; when it raises, the handlers come off before its error goes on.
template <typename Body> void detaching_on_error(nb::handle self, Body &&body) {
    try {
        body();
    } catch (...) {
        preserving_error([&] { detach_log_handlers(self); });
        throw;
    }
}

// Step 12: a data bundle that is not there is reported as a log line.
void report_missing_bundle(nb::handle self, nb::handle env) {
    nb::object base = get_attr(get_attr(env, n.config), n.base);
    nb::object os_path = get_attr(g.os(), n.path);
    if (truthy(call_method(os_path, n.exists, get_attr(base, n.data_bundle_path))))
        return;
    nb::object now = local_now();
    nb::object message = nb::str("{} 找不到bundle {}").attr("format")(
        stamp(now), get_attr(get_attr(get_attr(env, n.config), n.base), n.data_bundle_path));
    call_method(get_attr(self, n.feeder), n.send_log, now, message, nb::int_(0));
}

void start_up(nb::handle self, nb::handle env, nb::handle mod_config) {
    nb::object user_conf = call(import_get_conf());
    if (user_conf.is_none())
        return;

    for (const Setting &s : kSettings) {
        nb::object value = user_conf[nb::str(s.user_key)];
        nb::object config = get_attr(env, n.config);
        nb::object section = s.in_dorrow_data ? get_attr(get_attr(config, n.mod), n.dorrow_data)
                                              : get_attr(config, n.base);
        set_attr(section, nb::str(s.host_attribute), value);
    }
    set_attr(self, n.env, env);
    set_attr(self, n.mod_config, mod_config);

    set_attr(self, n.zelmo_env, call(g.ZelmoEnv(), env, mod_config));
    if (!truthy(get_attr(get_attr(self, n.zelmo_env), n.activate)))
        return;

    set_attr(self, n.feeder, call(g.Feeder(), get_attr(self, n.zelmo_env)));
    call_method(self, n._register_event);
    // A failed start leaves the loggers as it found them: the host need not
    // call tear_down after it.
    detaching_on_error(self, [&] {
        nb::object feeder = get_attr(self, n.feeder);
        nb::object user_log = get_attr(get_attr(self, n.env), n.user_log);
        attach_log_handler(self, get_attr(user_log, n.handlers), feeder);
        attach_log_handler(self, get_attr(g.user_system_log(), n.handlers), feeder);
        set_attr(self, n.active, nb::bool_(true));
        report_missing_bundle(self, env);
    });
}

void deliver_and_record(nb::handle self, nb::handle exception) {
    nb::object zelmo_env = get_attr(self, n.zelmo_env);
    // start_up returned early (no user configuration) or failed before the
    // run environment existed: there is nothing to deliver or record.
    if (zelmo_env.is_none())
        return;

    // The exception is stored and its line queued before the one flush, so
    // the line is delivered and a feed service that is down cannot keep the
    // exception out of the run row.  The flush runs even when storing fails,
    // but tear-down waits out at most one failed post: when the line's own
    // write already set off a flush that failed, that was the attempt.
    nb::object writer = get_attr(zelmo_env, n.feeds_writer);
    nb::object failed_before = get_attr_or_none(writer, n.failed_flush_time);
    FirstError steps;
    if (!exception.is_none() && truthy(get_attr(self, n.active))) {
        steps.attempt([&] { call_method(zelmo_env, n.save_exception, exception); });
        steps.attempt([&] {
            nb::object text = nb::str("{}").format(exception);
            call_method(get_attr(self, n.feeder), n.send_log, local_now(), text, nb::int_(0));
        });
    }
    nb::object failed_after = get_attr_or_none(writer, n.failed_flush_time);
    bool failed_during_tear_down = !failed_after.is_none() && !failed_after.is(failed_before);
    if (!failed_during_tear_down)
        steps.attempt([&] { call_method(writer, n.flush); });
    steps.raise_first();
}

// The run's log handlers come off last, whatever went before raised, so
// that lines logged while tearing down (the writer's error line) are still
// the run's.
void tear_down(nb::handle self, nb::handle, nb::handle exception) {
    detaching_on_error(self, [&] { deliver_and_record(self, exception); });
    detach_log_handlers(self);
}

void register_event(nb::handle self) {
    call_method(get_attr(self, n.feeder), n.register_event);
    nb::object bus = get_attr(get_attr(self, n.env), n.event_bus);
    call_method(bus, n.add_listener, get_attr(g.EVENT(), n.ON_LINE_PROFILER_RESULT),
                get_attr(self, n._on_line_profiler_result));
}

void on_line_profiler_result(nb::handle self, nb::handle event) {
    nb::object result = get_attr(event, n.result);
    nb::object now = local_now();
    nb::object text = nb::str("{dt} PERF {msg}").attr("format")(
        nb::arg("dt") = stamp(now), nb::arg("msg") = result);
    call_method(get_attr(self, n.feeder), n.send_log, now, text, nb::int_(1));
}

} // namespace

NB_MODULE(mod, m) {
    n.intern_all();
    g.bind_all(m);
    module_dict = nb::handle(PyModule_GetDict(m.ptr()));

    ClassBuilder(m, "TessarZelmoMod")
        .def("__init__", &mod_init)
        .def("start_up", &start_up, {param("env"), param("mod_config")})
        .def("tear_down", &tear_down, {param("code"), param("exception", Py_None)})
        .def("_register_event", &register_event)
        .def("_on_line_profiler_result", &on_line_profiler_result, {param("event")})
        .finish(nb::make_tuple(g.AbstractMod()));
}
