// The stable ABI's and the full API's bodies of what capi.hpp declares and
// does not define inline: the running interpreter's own functions found
// once (the non-raising attribute lookup), int's repr and bound methods
// through Python, date-times' fields, and the storage of a bytes object
// being written.
#include "core/python/capi.hpp"

#include <cstdlib>
#include <new>

#ifdef Py_LIMITED_API
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zelmo {
namespace {

// A function the running interpreter exports but the stable ABI does not
// name, from the interpreter's own library.
#ifdef _WIN32
// The module imports python3.dll, whose entries forward to the interpreter's
// DLL (python3X.dll): the address of an imported function lies in the latter.
void *interpreter_function(const char *name) {
    HMODULE library = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&PyObject_GetAttr), &library))
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(library, name));
}
#else
// Usually in the global scope; an embedding program may have loaded the
// interpreter's library privately, so that library is asked too.
void *interpreter_function(const char *name) {
    if (void *f = dlsym(RTLD_DEFAULT, name))
        return f;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&PyObject_GetAttr), &info) || !info.dli_fname)
        return nullptr;
    void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    void *f = dlsym(library, name);
    dlclose(library); // only drops the reference RTLD_NOLOAD took
    return f;
}
#endif

using OptionalAttrLookup = int (*)(PyObject *, PyObject *, PyObject **);

// The running interpreter's attribute lookup that reports a missing attribute
// by returning 0 instead of raising: PyObject_GetOptionalAttr (3.13 and
// later) or, on 3.12, _PyObject_LookupAttr, which has the same contract.
// Null when the interpreter exports neither.
OptionalAttrLookup find_optional_attr_lookup() {
    // Each name only on the versions where it has this exact contract.
    const char *name = Py_Version >= 0x030D0000   ? "PyObject_GetOptionalAttr"
                       : Py_Version >= 0x030C0000 ? "_PyObject_LookupAttr"
                                                  : nullptr;
    return name ? reinterpret_cast<OptionalAttrLookup>(interpreter_function(name)) : nullptr;
}

// A module's attribute, a new reference; null with the error set.
PyObject *module_attribute(const char *module, const char *name) {
    PyObject *m = PyImport_ImportModule(module);
    if (!m)
        return nullptr;
    PyObject *v = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return v;
}

// `slot`, set to a new reference from make() at first success and kept for
// good; null with the error set while make() fails.
template <typename Make> PyObject *kept(PyObject *&slot, Make &&make) {
    if (!slot)
        slot = make();
    return slot;
}

// An attribute of `v` as a C int; throws on failure.
int int_attr(PyObject *v, PyObject *name) {
    PyObject *field = PyObject_GetAttr(v, name);
    if (!field)
        throw nb::python_error();
    long x = PyLong_AsLong(field);
    Py_DECREF(field);
    if (x == -1 && PyErr_Occurred())
        throw nb::python_error();
    return static_cast<int>(x);
}

} // namespace

int lookup_optional_attr(PyObject *o, PyObject *name, PyObject **result) {
    static const OptionalAttrLookup lookup = find_optional_attr_lookup();
    if (lookup)
        return lookup(o, name, result);
    *result = PyObject_GetAttr(o, name);
    if (*result)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

PyObject *int_repr(PyObject *o) {
    static PyObject *repr = nullptr;
    if (!kept(repr, [] { return PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyLong_Type), "__repr__"); }))
        return nullptr;
    return PyObject_CallFunctionObjArgs(repr, o, nullptr);
}

PyObject *new_bound_method(PyObject *func, PyObject *self) {
    static PyObject *method_type = nullptr;
    if (!kept(method_type, [] { return module_attribute("types", "MethodType"); }))
        return nullptr;
    return PyObject_CallFunctionObjArgs(method_type, func, self, nullptr);
}

// The stable ABI shows no datetime fields: the very same object is the one
// value known to have the same text.
bool is_exact_datetime(PyObject *v) {
    static PyObject *datetime_type = nullptr;
    if (!kept(datetime_type, [] { return module_attribute("datetime", "datetime"); }))
        throw nb::python_error();
    return reinterpret_cast<PyObject *>(Py_TYPE(v)) == datetime_type;
}

bool same_naive_datetime(PyObject *naive, PyObject *v) { return naive == v; }

bool naive_datetime_fields(PyObject *v, DateTimeFields &f) {
    static PyObject *names[8] = {};
    static const char *const texts[8] = {"tzinfo", "year", "month", "day", "hour", "minute", "second", "microsecond"};
    for (int i = 0; i < 8; ++i)
        if (!kept(names[i], [&] { return PyUnicode_InternFromString(texts[i]); }))
            throw nb::python_error();
    PyObject *zone = PyObject_GetAttr(v, names[0]);
    if (!zone)
        throw nb::python_error();
    Py_DECREF(zone); // only compared with None
    if (zone != Py_None)
        return false;
    f = {int_attr(v, names[1]), int_attr(v, names[2]), int_attr(v, names[3]), int_attr(v, names[4]),
         int_attr(v, names[5]), int_attr(v, names[6]), int_attr(v, names[7])};
    return true;
}

GrowingBytes::~GrowingBytes() { std::free(data_); }

void GrowingBytes::grow_to(size_t capacity) {
    char *data = static_cast<char *>(std::realloc(data_, capacity));
    if (!data)
        throw std::bad_alloc();
    data_ = data;
    capacity_ = capacity;
}

nb::object GrowingBytes::take(size_t size) { return nb::bytes(data_ ? data_ : "", size); }

} // namespace zelmo
#else // the full API

// Only the header's field macros and its type check are used here.
#include <datetime.h>

namespace zelmo {

bool is_exact_datetime(PyObject *v) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI)
            throw nb::python_error();
    }
    return PyDateTime_CheckExact(v);
}

bool same_naive_datetime(PyObject *naive, PyObject *v) {
    if (naive == v)
        return true;
    auto *x = reinterpret_cast<PyDateTime_DateTime *>(naive);
    auto *y = reinterpret_cast<PyDateTime_DateTime *>(v);
    return !y->hastzinfo && std::memcmp(x->data, y->data, _PyDateTime_DATETIME_DATASIZE) == 0;
}

bool naive_datetime_fields(PyObject *v, DateTimeFields &f) {
    if (reinterpret_cast<PyDateTime_DateTime *>(v)->hastzinfo)
        return false;
    f = {PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
         PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
         PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v)};
    return true;
}

GrowingBytes::~GrowingBytes() { Py_XDECREF(bytes_); }

// Forgets the storage: after a failed resize released it, or once handed over.
void GrowingBytes::detach() {
    bytes_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
}

void GrowingBytes::grow_to(size_t capacity) {
    if (!bytes_)
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(capacity)) < 0)
        detach();
    if (!bytes_) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    data_ = PyBytes_AS_STRING(bytes_);
    capacity_ = capacity;
}

nb::object GrowingBytes::take(size_t size) {
    if (!bytes_)
        return nb::bytes("", 0);
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size)) < 0) {
        detach();
        throw nb::python_error();
    }
    nb::object bytes = nb::steal(bytes_);
    detach();
    return bytes;
}

} // namespace zelmo
#endif
