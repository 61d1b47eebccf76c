// Database connections held until closed, on their own thread (contract in
// held_connections.hpp).
#include "core/database/held_connections.hpp"
#include "core/python/calls.hpp"
#include "core/python/module_names.hpp"

namespace zelmo {
namespace {

#define NAMES(X) X(close)
ZELMO_NAMES(NAMES) n;

// The connection type and error of the real sqlite3, whatever a module's
// `sqlite3` global is made to be (tests put a stand-in there).
#define IMPORTS(IMPORT, IMPORT_AS, FROM, FROM_AS)                                         \
    FROM_AS("sqlite3", "Connection", SqliteConnection) FROM_AS("sqlite3", "Error", SqliteError) \
    FROM_AS("atexit", "register", at_exit)
ZELMO_IMPORTS(IMPORTS) i;

nb::handle open_connections; // dict: the owner's address -> the connection it opened
nb::handle unclosed;         // list: connections waiting for their own thread

nb::object address_of(nb::handle o) {
    return steal_or_throw(PyLong_FromVoidPtr(o.ptr()));
}

// Closes `conn` if it is an open connection; false if it must wait for its
// own thread.
bool close_connection(nb::handle conn) {
    if (!nb::isinstance(conn, i.SqliteConnection))
        return true;
    try {
        call_method(conn, n.close);
    } catch (nb::python_error &e) {
        if (!e.matches(i.SqliteError))
            throw;
        return false; // made on another thread
    }
    return true;
}

void close_or_wait(nb::handle conn) {
    if (!close_connection(conn) && PyList_Append(unclosed.ptr(), conn.ptr()) < 0)
        throw nb::python_error();
}

} // namespace

void init_held_connections() {
    n.intern_all();
    i.import_all();
    open_connections = nb::dict().release();
    unclosed = nb::list().release();
    // What is still waiting at exit is closed then, on the main thread.
    call(i.at_exit,
         nb::cpp_function([] { close_waiting_connections(); }));
}

void hold_connection(nb::handle owner, nb::handle conn) {
    if (PyDict_SetItem(open_connections.ptr(), address_of(owner).ptr(), conn.ptr()) < 0)
        throw nb::python_error();
}

void release_connection(nb::handle owner, nb::handle current) {
    nb::object key = address_of(owner);
    nb::object opened = nb::borrow(PyDict_GetItemWithError(open_connections.ptr(), key.ptr()));
    if (!opened.is_valid() && PyErr_Occurred())
        throw nb::python_error();
    close_or_wait(current);
    if (opened.is_valid() && !opened.is(current))
        close_or_wait(opened);
    if (opened.is_valid() && PyDict_DelItem(open_connections.ptr(), key.ptr()) < 0)
        throw nb::python_error();
    close_waiting_connections();
}

void close_waiting_connections() {
    nb::list still;
    for (nb::handle conn : nb::list(nb::borrow(unclosed)))
        if (!close_connection(conn))
            still.append(conn);
    if (PyList_SetSlice(unclosed.ptr(), 0, PY_SSIZE_T_MAX, still.ptr()) < 0)
        throw nb::python_error();
}

} // namespace zelmo
