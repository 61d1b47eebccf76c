// The front end's database connections, held until they are closed, on the
// thread that made them.
//
// A run environment owns its connection, and closes it when it is
// finalised.  The connection is held here as well, so that the collector
// never finalises one open, which warns "unclosed database" (CPython 3.13
// and later):
//   - a run is a cycle (the host's event bus holds the feeder, which holds
//     the environment), and in one collection the order of finalisers is
//     arbitrary: the environment's may come after its connection's;
//   - a collection may run on any thread, and a connection can be closed
//     only on the thread that made it: a connection the environment's
//     finaliser could not close waits until a later attempt on its own
//     thread (the next environment made or finalised, or the interpreter's
//     exit).
#pragma once

#include <nanobind/nanobind.h>

namespace zelmo {

namespace nb = nanobind;

// Makes the tables and has the interpreter's exit close what still waits;
// at module load.
void init_held_connections();

// Holds `conn`, the connection `owner` opened, until release_connection.
void hold_connection(nb::handle owner, nb::handle conn);

// Closes `current` (the owner's connection as it now stands, or None) and
// the connection the owner opened (the same one unless it was replaced), or
// leaves them to wait for their own thread; then closes the waiting ones
// made on this thread.
void release_connection(nb::handle owner, nb::handle current);

// Closes, on this thread, the waiting connections that were made here.
void close_waiting_connections();

} // namespace zelmo
