// The interpreter's C API where the stable ABI and the full API differ: the
// one place that knows which of the two a build is made against.
//
// The stable-ABI wheel (cp312-abi3, the one for CPython 3.14 and later) is
// built with Py_LIMITED_API, which hides object layouts: no unchecked item access, no
// direct view of a text's characters or a date-time's fields, no version
// tags or method-resolution look-ups, no static type slots.  Each function
// here has one contract and two bodies: the fast, layout-reading one in the
// per-version builds and the checked, public one in the stable-ABI build.
// Where the stable ABI cannot answer at all, the contract says what the
// function answers there instead (always "unknown", never a wrong answer),
// and kClassInternals tells callers whether such answers can come.
//
// In the order held: sequences, numbers and text lengths; attributes;
// classes and instances; methods; texts' characters; date-times; the
// storage of a bytes object being written.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstring>

namespace zelmo {

namespace nb = nanobind;

#ifdef Py_LIMITED_API
inline constexpr bool kStableAbi = true;
#else
inline constexpr bool kStableAbi = false;
#endif

// --- sequences, numbers and text lengths -----------------------------------

#ifdef Py_LIMITED_API
// Borrowed references, as the macros give.
inline Py_ssize_t list_size(PyObject *l) { return PyList_Size(l); }
inline PyObject *list_item(PyObject *l, Py_ssize_t i) { return PyList_GetItem(l, i); }
inline Py_ssize_t tuple_size(PyObject *t) { return PyTuple_Size(t); }
inline PyObject *tuple_item(PyObject *t, Py_ssize_t i) { return PyTuple_GetItem(t, i); }
// Steal `v`, into a new list or tuple.
inline void list_init_item(PyObject *l, Py_ssize_t i, PyObject *v) { PyList_SetItem(l, i, v); }
inline void tuple_init_item(PyObject *t, Py_ssize_t i, PyObject *v) { PyTuple_SetItem(t, i, v); }
inline double float_value(PyObject *f) { return PyFloat_AsDouble(f); }
inline Py_ssize_t text_length(PyObject *s) { return PyUnicode_GetLength(s); }
#else
inline Py_ssize_t list_size(PyObject *l) { return PyList_GET_SIZE(l); }
inline PyObject *list_item(PyObject *l, Py_ssize_t i) { return PyList_GET_ITEM(l, i); }
inline Py_ssize_t tuple_size(PyObject *t) { return PyTuple_GET_SIZE(t); }
inline PyObject *tuple_item(PyObject *t, Py_ssize_t i) { return PyTuple_GET_ITEM(t, i); }
inline void list_init_item(PyObject *l, Py_ssize_t i, PyObject *v) { PyList_SET_ITEM(l, i, v); }
inline void tuple_init_item(PyObject *t, Py_ssize_t i, PyObject *v) { PyTuple_SET_ITEM(t, i, v); }
inline double float_value(PyObject *f) { return PyFloat_AS_DOUBLE(f); }
inline Py_ssize_t text_length(PyObject *s) { return PyUnicode_GET_LENGTH(s); }
#endif

// The value of an exact int `o` when it fits a long long: read straight
// from the object where its layout is public (3.12 and later, ints of at
// most one digit), else converted.  False when it does not fit; never an
// error.
inline bool exact_int_value(PyObject *o, long long &v) {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030C0000
    const auto *digits = reinterpret_cast<PyLongObject *>(o);
    if (PyUnstable_Long_IsCompact(digits)) {
        v = PyUnstable_Long_CompactValue(digits);
        return true;
    }
#endif
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow); // an exact int cannot fail
    return overflow == 0;
}

// int.__repr__(o), also for an int subclass with a repr of its own.  A new
// reference, or null with the error set.
#ifdef Py_LIMITED_API
PyObject *int_repr(PyObject *o);
#else
inline PyObject *int_repr(PyObject *o) { return PyLong_Type.tp_repr(o); }
#endif

// --- attributes --------------------------------------------------------------

// o.<name> with a missing attribute reported without raising and catching an
// AttributeError: 1 and a new reference in `result` when found, 0 and null
// when missing, -1 with the error set for any other failure.
#ifdef Py_LIMITED_API
// The stable ABI of 3.12 has no such lookup: the running interpreter's own
// one is used when it exports one (capi.cpp), else the error is cleared.
int lookup_optional_attr(PyObject *o, PyObject *name, PyObject **result);
#else
inline int lookup_optional_attr(PyObject *o, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, result);
#else
    return _PyObject_LookupAttr(o, name, result);
#endif
}
#endif

// --- classes and instances ---------------------------------------------------

// Whether the build sees the interpreter's version tags, a class's own
// method-resolution look-up and an instance's dictionary slot.  Without them
// type_version answers 0, type_lookup and instance_dict null, and callers
// take their general path.
inline constexpr bool kClassInternals = !kStableAbi;

// The interpreter's version tag of `type`, or 0 when it has no valid one.
// A type's tag changes whenever the type or one of its bases changes, and
// tags are never reused, so an answer about a type's attributes holds while
// its tag does.  (3.9 to 3.11 mark a valid tag with a flag; from 3.12 an
// invalidated tag is 0, and 3.13 no longer sets the flag.)
inline unsigned int type_version([[maybe_unused]] PyTypeObject *type) {
#if defined(Py_LIMITED_API)
    return 0;
#elif PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// `name` as the classes of `type`'s method resolution order hold it, before
// any descriptor's __get__: borrowed, null when none holds it.  Never
// raises and runs no Python code.  May give `type` a version tag.
inline PyObject *type_lookup([[maybe_unused]] PyTypeObject *type, [[maybe_unused]] PyObject *name) {
#ifdef Py_LIMITED_API
    return nullptr;
#else
    return _PyType_Lookup(type, name);
#endif
}

// The class's attribute reading (tp_getattro), to compare with
// PyObject_GenericGetAttr or another class's.
inline void *type_getattro(PyTypeObject *type) {
#ifdef Py_LIMITED_API
    return PyType_GetSlot(type, Py_tp_getattro);
#else
    return reinterpret_cast<void *>(type->tp_getattro);
#endif
}

// Whether `d` (null allowed) is a data descriptor: its class can set it.
inline bool is_data_descriptor(PyObject *d) {
#ifdef Py_LIMITED_API
    return d && PyType_GetSlot(Py_TYPE(d), Py_tp_descr_set);
#else
    return d && Py_TYPE(d)->tp_descr_set;
#endif
}

// The instance's own __dict__ (borrowed), or null when it has none yet.
inline PyObject *instance_dict([[maybe_unused]] PyObject *obj) {
#ifdef Py_LIMITED_API
    return nullptr;
#else
    PyObject **dict = _PyObject_GetDictPtr(obj);
    return dict ? *dict : nullptr;
#endif
}

// Whether the instance's own __dict__ holds `name`: 1 or 0, -1 with the
// error set.
inline int instance_dict_contains(PyObject *obj, PyObject *name) {
#ifdef Py_LIMITED_API
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict)
        return -1;
    int found = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    return found;
#else
    PyObject *dict = instance_dict(obj);
    return dict ? PyDict_Contains(dict, name) : 0;
#endif
}

// --- methods -------------------------------------------------------------------

// A new method binding `func` to `self`, as function.__get__ makes; null
// with the error set.
#ifdef Py_LIMITED_API
PyObject *new_bound_method(PyObject *func, PyObject *self);
#else
inline PyObject *new_bound_method(PyObject *func, PyObject *self) { return PyMethod_New(func, self); }
#endif

// Whether `m` is a bound method of `func`; its instance in `self`
// (borrowed).  Always false where methods' fields are hidden (the stable
// ABI), so that the caller calls `m`.
inline bool is_method_of([[maybe_unused]] PyObject *m, [[maybe_unused]] PyObject *func,
                         [[maybe_unused]] PyObject *&self) {
#ifdef Py_LIMITED_API
    return false;
#else
    if (!PyMethod_Check(m) || PyMethod_GET_FUNCTION(m) != func)
        return false;
    self = PyMethod_GET_SELF(m);
    return true;
#endif
}

// --- texts' characters ---------------------------------------------------------

// Whether the text `s` is known to be interned; false where that cannot be
// seen (the stable ABI).  Equal interned texts are one object.
inline bool known_interned([[maybe_unused]] PyObject *s) {
#ifdef Py_LIMITED_API
    return false;
#else
    return PyUnicode_CHECK_INTERNED(s);
#endif
}

// The characters of the text `s`, in order: stretches of ASCII passed as
// ascii(const unsigned char *, Py_ssize_t) where the build can see them,
// every other character as other(Py_UCS4).  Lone surrogates included.
// Raises nb::python_error where the text must be converted and that fails.
template <typename Ascii, typename Other>
void for_each_text_char(PyObject *s, Ascii &&ascii, Other &&other) {
#ifdef Py_LIMITED_API
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    if (!utf8) {
        // A lone surrogate has no UTF-8 form (nor a UTF-32 one): its code
        // points are copied out as they are.
        PyErr_Clear();
        Py_UCS4 *chars = PyUnicode_AsUCS4Copy(s);
        if (!chars)
            throw nb::python_error();
        const Py_ssize_t length = PyUnicode_GetLength(s);
        try {
            for (Py_ssize_t i = 0; i < length; ++i)
                other(chars[i]);
        } catch (...) {
            PyMem_Free(chars);
            throw;
        }
        PyMem_Free(chars);
        return;
    }
    // Runs of ASCII as they are, each other UTF-8 sequence as its code point.
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    Py_ssize_t run = 0; // start of the current run of ASCII
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (p[i] < 128)
            continue;
        ascii(p + run, i - run);
        const int extra = p[i] >= 0xF0 ? 3 : p[i] >= 0xE0 ? 2 : 1;
        Py_UCS4 c = p[i] & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            c = (c << 6) | (p[i + k] & 0x3F);
        other(c);
        i += extra;
        run = i + 1;
    }
    ascii(p + run, n - run);
#else
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) {
        ascii(PyUnicode_1BYTE_DATA(s), n);
    } else {
        const int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        for (Py_ssize_t i = 0; i < n; ++i)
            other(PyUnicode_READ(kind, data, i));
    }
#endif
}

// --- date-times ----------------------------------------------------------------

struct DateTimeFields {
    int year, month, day, hour, minute, second, microsecond;
};

// Whether `v` is an exact datetime.datetime (not a subclass).
bool is_exact_datetime(PyObject *v);

// Whether the exact datetime `v` has the text of `naive`, an exact datetime
// without a zone: the same fields and no zone either where the build sees
// the fields, else only the very same object (the host keeps one per bar).
bool same_naive_datetime(PyObject *naive, PyObject *v);

// The fields of the exact datetime `v` when it has no zone; false for one
// with a zone.  Raises nb::python_error where they must be read as
// attributes and that fails.
bool naive_datetime_fields(PyObject *v, DateTimeFields &f);

// --- the storage of a bytes object being written -------------------------------

// Memory that becomes a bytes object: the bytes object itself where the full
// API may resize one, handed over without a copy; memory of its own under
// the stable ABI, copied into the bytes object and kept for the next one.
class GrowingBytes {
public:
    GrowingBytes() = default;
    ~GrowingBytes();
    GrowingBytes(const GrowingBytes &) = delete;
    GrowingBytes &operator=(const GrowingBytes &) = delete;

    char *data() const { return data_; }
    size_t capacity() const { return capacity_; }
    // Room for `capacity` bytes, the content kept.  Throws std::bad_alloc.
    void grow_to(size_t capacity);
    // The first `size` bytes as a bytes object; data() and capacity() may
    // change.
    nb::object take(size_t size);

private:
    char *data_ = nullptr;
    size_t capacity_ = 0;
#ifndef Py_LIMITED_API
    void detach();
    PyObject *bytes_ = nullptr; // owns data_
#endif
};

} // namespace zelmo
