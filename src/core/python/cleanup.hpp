// Clean-up on the way out: a file closed whatever its reader did, and
// clean-up calls made without disturbing the error being raised.
#pragma once

#include "core/python/calls.hpp"

#include <nanobind/nanobind.h>

namespace zelmo {

namespace nb = nanobind;

// body(), then file.close(), also when body fails (its error wins).
template <typename Body>
auto closing(nb::handle file, Body &&body) {
    static nb::handle close = intern("close");
    try {
        auto result = body();
        call_method(file, close);
        return result;
    } catch (...) {
        try {
            call_method(file, close);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// Runs `cleanup` (Python calls made on the way out, such as closing a
// connection) without disturbing the error being raised; an error of its own
// is dropped.
template <typename Cleanup>
void preserving_error(Cleanup &&cleanup) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        cleanup();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

} // namespace zelmo
