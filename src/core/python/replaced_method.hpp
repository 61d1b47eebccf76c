// Whether an object's method is still the class's own native one, so that
// the native function may run without the interpreter's method call: the
// class reads attributes the ordinary way, its attribute is that very
// function, and the instance does not shadow it.  Answers about a class are
// remembered by the class's version tag where the interpreter shows it.
#pragma once

#include "core/hashed_slot.hpp"
#include "core/python/calls.hpp"
#include "core/python/capi.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace zelmo {

namespace nb = nanobind;

// Whether the instance's own __dict__ holds `name` (shadowing the class's).
inline bool instance_dict_has(nb::handle obj, nb::handle name) {
    int found = instance_dict_contains(obj.ptr(), name.ptr());
    if (found < 0)
        throw nb::python_error();
    return found != 0;
}

// class_attribute_is's recent positive answers, with the type's tag then.
struct ClassAttributeAnswer {
    PyTypeObject *type = nullptr;
    PyObject *name = nullptr, *expected = nullptr;
    unsigned int version = 0;
};
inline constexpr int kClassAttributeAnswerBits = 5;
inline ClassAttributeAnswer class_attribute_answers[1 << kClassAttributeAnswerBits];

// Whether reading the class attribute `name` of `type` gives `expected`
// itself: the general way, where the class's look-up is hidden.
inline bool class_attribute_read_is(PyTypeObject *type, nb::handle name, nb::handle expected) {
    PyObject *v = PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name.ptr());
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v); // still held by the class
    return v == expected.ptr();
}

// Whether the class attribute `name` of `type` is `expected` itself.
inline bool class_attribute_is(PyTypeObject *type, nb::handle name, nb::handle expected) {
    if constexpr (!kClassInternals)
        return class_attribute_read_is(type, name, expected);
    const auto key = (reinterpret_cast<std::uintptr_t>(type) ^ reinterpret_cast<std::uintptr_t>(name.ptr())) >> 4;
    ClassAttributeAnswer &answer = class_attribute_answers[hashed_slot(key, kClassAttributeAnswerBits)];
    const unsigned int version = type_version(type);
    if (version != 0 && answer.version == version && answer.type == type &&
        answer.name == name.ptr() && answer.expected == expected.ptr())
        return true;
    if (type_lookup(type, name.ptr()) != expected.ptr())
        return false;
    // Read after the look-up, which gives the type a tag if it had none.
    if (const unsigned int tag = type_version(type))
        answer = {type, name.ptr(), expected.ptr(), tag};
    return true;
}

// Whether instances of `type` read their attributes the ordinary way: no
// __getattribute__ or __getattr__ of the class's own, which may answer
// anything for any name.  (Setting either changes the class's version tag.)
inline bool ordinary_attribute_reads(PyTypeObject *type) {
    return type_getattro(type) == reinterpret_cast<void *>(PyObject_GenericGetAttr);
}

// obj.<name> when it is something other than the class's own native method
// `native`, that is, when a subclass, an instance attribute or the class's
// own attribute reading replaced it; a null object when the native method
// may be run directly.  The common case makes no bound method.
inline nb::object replaced_method(nb::handle obj, nb::handle name, nb::handle native) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (ordinary_attribute_reads(type) && class_attribute_is(type, name, native) &&
        !instance_dict_has(obj, name))
        return nb::object();
    return get_attr(obj, name);
}

} // namespace zelmo
