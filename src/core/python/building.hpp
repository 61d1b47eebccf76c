// Tuples and lists built from references already owned, without the
// reference-count churn of nb::make_tuple.
#pragma once

#include "core/always_inline.hpp"
#include "core/python/capi.hpp"

#include <nanobind/nanobind.h>

namespace zelmo {

namespace nb = nanobind;

// A tuple built from already-owned references, without refcount churn.
class TupleBuilder {
public:
    explicit TupleBuilder(Py_ssize_t n) : tuple_(PyTuple_New(n)) {
        if (!tuple_)
            throw nb::python_error();
    }
    ~TupleBuilder() { Py_XDECREF(tuple_); }
    TupleBuilder(const TupleBuilder &) = delete;
    TupleBuilder &operator=(const TupleBuilder &) = delete;

    // Takes over `value`'s reference.
    ZELMO_ALWAYS_INLINE void set(Py_ssize_t i, nb::object &&value) {
        tuple_init_item(tuple_, i, value.release().ptr());
    }
    ZELMO_ALWAYS_INLINE void set(Py_ssize_t i, nb::handle value) {
        Py_INCREF(value.ptr());
        tuple_init_item(tuple_, i, value.ptr());
    }
    nb::object release() {
        PyObject *t = tuple_;
        tuple_ = nullptr;
        return nb::steal(t);
    }

private:
    PyObject *tuple_;
};

// [item]: a new list holding one item.
inline nb::object list_of(nb::handle item) {
    PyObject *l = PyList_New(1);
    if (!l)
        throw nb::python_error();
    Py_INCREF(item.ptr());
    list_init_item(l, 0, item.ptr());
    return nb::steal(l);
}

} // namespace zelmo
