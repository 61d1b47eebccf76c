// Clean-up on the way out: a file closed whatever its reader did, clean-up
// calls made without disturbing the error being raised, and steps that each
// run whatever the ones before them raised.
#pragma once

#include "core/python/calls.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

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

// Runs steps that must each be tried, whatever a step before raised:
// attempt() keeps the first Python error, raise_first() raises it once all
// have run.
class FirstError {
public:
    template <typename Step> void attempt(Step &&step) {
        try {
            step();
        } catch (nb::python_error &e) {
            if (!first_)
                first_.emplace(std::move(e));
        }
    }
    void raise_first() {
        if (first_)
            throw std::move(*first_);
    }

private:
    std::optional<nb::python_error> first_;
};

} // namespace zelmo
