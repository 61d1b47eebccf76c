// The deadline's socket and the reply's reader (contract in deadline_socket.hpp).
#include "core/wire/deadline_socket.hpp"
#include "core/python/calls.hpp"
#include "core/python/module_names.hpp"
#include "core/python/python_class.hpp"

#include <chrono>
#include <cmath>

namespace zelmo {
namespace {

#define NAMES(X)                                                                          \
    X(_sock) X(_raw) X(_deadline) X(settimeout) X(sendall) X(readinto) X(makefile) X(close) X(recv)
ZELMO_NAMES(NAMES) n;

#define TEXTS(X) X(rb, "rb")
ZELMO_TEXTS(TEXTS) t;

#define IMPORTS(IMPORT, IMPORT_AS, FROM, FROM_AS)                                         \
    FROM_AS("socket", "timeout", socket_timeout) FROM("io", BufferedReader) FROM("io", RawIOBase) \
    FROM("socket", MSG_PEEK)
ZELMO_IMPORTS(IMPORTS) i;

nb::handle raw_io_close;   // io.RawIOBase.close
nb::handle DeadlineReader; // the classes made here
nb::handle DeadlineSocket;

// Seconds left before `deadline`; socket.timeout once it has passed.
double time_left(double deadline) {
    // A deadline of 100.0 read at 99.25 leaves 0.75 seconds. At 100.0 or later it raises instead,
    // because settimeout(0) would make the socket non-blocking rather than wait.
    double left = deadline - monotonic_seconds();
    if (left <= 0) {
        PyErr_SetString(i.socket_timeout.ptr(), "timed out");
        throw nb::python_error();
    }
    return left;
}

double remaining(nb::handle self) {
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 can also be a real deadline, so the
    // pending error decides.
    double deadline = PyFloat_AsDouble(get_attr(self, n._deadline).ptr());
    if (deadline == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return time_left(deadline);
}

// target.method(arg), with the real socket's timeout set to what is left of
// the deadline.
nb::object with_time_left(nb::handle self, nb::handle target, nb::handle method, nb::handle arg) {
    // The timeout is reset on the real socket before each call. Each sendall or refill therefore
    // gets only what is left, not a fresh full timeout.
    call_method(get_attr(self, n._sock), n.settimeout, nb::float_(remaining(self)));
    return call_method(target, method, arg);
}

// --- the reply's reader: a raw file over the socket's own file ---------------

nb::object reader_init(nb::handle self, nb::handle raw, nb::handle sock, nb::handle deadline) {
    set_attr(self, n._raw, raw);
    set_attr(self, n._sock, sock);
    set_attr(self, n._deadline, deadline);
    return nb::none();
}

nb::object reader_readinto(nb::handle self, nb::handle b) {
    // Reads of the socket file wait under the real socket's timeout, so setting that timeout here
    // bounds every read of the reply.
    return with_time_left(self, get_attr(self, n._raw), n.readinto, b);
}

nb::object reader_close(nb::handle self) {
    // The socket file's close releases the socket (and closes it, once the
    // connection let go of it too).
    nb::object raw = get_attr_optional(self, n._raw);
    // _raw is absent when __init__ never set it. Then only the base close runs.
    if (raw.is_valid())
        call_method(raw, n.close);
    // RawIOBase.close marks this reader closed, so later reads raise ValueError.
    return call(raw_io_close, self);
}

// --- the socket ----------------------------------------------------------------

nb::object socket_init(nb::handle self, nb::handle sock, nb::handle deadline) {
    set_attr(self, n._sock, sock);
    set_attr(self, n._deadline, deadline);
    return nb::none();
}

nb::object socket_sendall(nb::handle self, nb::handle data) {
    return with_time_left(self, get_attr(self, n._sock), n.sendall, data);
}

nb::object socket_makefile(nb::handle self, nb::handle) {
    nb::object sock = get_attr(self, n._sock);
    // The mode argument is ignored: the reply is always read as unbuffered bytes. buffering=0
    // means no buffer sits under DeadlineReader. The only buffer is the BufferedReader added above
    // it, whose refills all go through reader_readinto.
    nb::object raw = get_attr(sock, n.makefile)(t.rb, nb::arg("buffering") = 0);
    return call(i.BufferedReader, call(DeadlineReader, raw, sock, get_attr(self, n._deadline)));
}

nb::object socket_close(nb::handle self) { return call_method(get_attr(self, n._sock), n.close); }

} // namespace

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void init_deadline_socket(nb::handle module) {
    // Names, texts and imports must be bound before the classes are made or any method runs.
    n.intern_all();
    t.intern_all();
    i.import_all();
    raw_io_close = nb::object(i.RawIOBase.attr("close")).release();
    // BufferedReader requires a raw stream whose readable() is true; RawIOBase alone answers
    // false.
    DeadlineReader = ClassBuilder(module, "_DeadlineReader")
                         .def("__init__", &reader_init, {param("raw"), param("sock"), param("deadline")})
                         .def("readable", [](nb::handle) { return true; })
                         .def("readinto", &reader_readinto, {param("b")})
                         .def("close", &reader_close)
                         .finish(nb::make_tuple(i.RawIOBase), /*bind=*/false)
                         .release();
    DeadlineSocket = ClassBuilder(module, "_DeadlineSocket")
                         .def("__init__", &socket_init, {param("sock"), param("deadline")})
                         .def("sendall", &socket_sendall, {param("data")})
                         .def("makefile", &socket_makefile, {param("mode", nb::str("r"))})
                         .def("close", &socket_close)
                         .finish(nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                                 /*bind=*/false)
                         .release();
}

nb::object peek(nb::handle sock, double deadline, Py_ssize_t size) {
    // An infinite deadline leaves the socket's own timeout in force.
    if (std::isfinite(deadline))
        call_method(sock, n.settimeout, nb::float_(time_left(deadline)));
    // MSG_PEEK leaves the bytes queued for the next read.
    return call_method(sock, n.recv, nb::int_(size), i.MSG_PEEK);
}

nb::object deadline_socket(nb::handle sock, double deadline) {
    // The deadline is stored as a float object, which remaining() reads back on each operation.
    return call(DeadlineSocket, sock, nb::float_(deadline));
}

} // namespace zelmo
