// Attribute reads and calls through the interpreter, as Python code makes
// them: interned names, attribute reads and writes (with a missing attribute
// told apart without raising), method and function calls, truth, str() and
// format(), builtins and imports.  A failure becomes nb::python_error, so the
// Python exception reaches the caller.
#pragma once

#include "core/python/capi.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace zelmo {

namespace nb = nanobind;

// An interned attribute name, made once at module load and kept for good.
inline nb::handle intern(const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s)
        throw nb::python_error();
    return nb::handle(s);
}

inline nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

inline nb::object get_attr(nb::handle o, nb::handle name) {
    return steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}

inline void set_attr(nb::handle o, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

// The attribute, or a null object when it is missing; a missing attribute is
// reported without raising and catching an AttributeError.  Every other error
// propagates.
inline nb::object get_attr_optional(nb::handle o, nb::handle name) {
    PyObject *result = nullptr;
    if (lookup_optional_attr(o.ptr(), name.ptr(), &result) < 0)
        throw nb::python_error();
    return nb::steal(result);
}

// The attribute, or None when it is missing.
inline nb::object get_attr_or_none(nb::handle o, nb::handle name) {
    nb::object v = get_attr_optional(o, name);
    return v.is_valid() ? v : nb::none();
}

// obj.name(args...) through the interpreter's method-call protocol, so an
// overridden or monkeypatched method is honoured.
template <typename... Args>
inline nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    constexpr size_t n = 1 + sizeof...(Args);
    return steal_or_throw(PyObject_VectorcallMethod(
        name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <typename... Args>
inline nb::object call(nb::handle callable, Args... args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    constexpr size_t n = sizeof...(Args);
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                              n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

inline nb::object str_of(nb::handle o) { return steal_or_throw(PyObject_Str(o.ptr())); }

// format(value, ""), what "{}".format(value) inserts.
inline nb::object format_of(nb::handle o) {
    static PyObject *empty = PyUnicode_InternFromString("");
    return steal_or_throw(PyObject_Format(o.ptr(), empty));
}

// dict[name], or NameError as the interpreter words it for an unbound name.
inline nb::object lookup_or_name_error(PyObject *dict, nb::handle name) {
    PyObject *v = PyDict_GetItemWithError(dict, name.ptr());
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

// A built-in (print, open) as the running code sees it.
inline nb::object builtin(nb::handle name) { return lookup_or_name_error(PyEval_GetBuiltins(), name); }

// `module.attribute`, or the module itself for an empty attribute (the
// import lists below).
inline nb::object import_value(const char *module, const char *attribute) {
    nb::object m = nb::module_::import_(module);
    return *attribute ? nb::object(m.attr(attribute)) : m;
}

// The file at `path`, open for reading UTF-8 text with its line endings
// exactly as stored (no newline translation): what codecs.open gave, without
// that deprecated call.
inline nb::object open_utf8_text(nb::handle path) {
    static nb::handle open_name = intern("open");
    return builtin(open_name)(path, "r", nb::arg("encoding") = "utf8", nb::arg("newline") = "");
}

// The type's __name__, as a new reference.
inline PyObject *type_name(PyObject *o) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(o)), "__name__");
}

} // namespace zelmo
