// The remembered texts: the last date-time's str() and strftime(), and each
// enumeration member's str() (contract in text_cache.hpp).
#include "core/text/text_cache.hpp"
#include "core/python/calls.hpp"
#include "core/python/capi.hpp"
#include "core/python/module_names.hpp"
#include "core/python/python_class.hpp"
#include "core/python/replaced_method.hpp"
#include "core/text/numeric_strftime.hpp"


#include <cstring>
#include <unordered_map>

namespace zelmo {
namespace {

#define NAMES(X) X(__str__) X(__class__) X(_name_) X(__name__) X(__getattribute__) X(strftime)
ZELMO_NAMES(NAMES) n;

#define IMPORTS(IMPORT, IMPORT_AS, FROM, FROM_AS) \
    FROM("enum", EnumMeta) FROM("enum", Enum)
ZELMO_IMPORTS(IMPORTS) i;

// --- date-times --------------------------------------------------------------
//
// Only an exact datetime.datetime without a zone is remembered: it is
// immutable, and its text follows from its fields alone.  A zoned one's text
// asks its tzinfo for the offset, and a tzinfo may answer differently later.
// Which date-times share a text is same_naive_datetime's answer (capi.hpp).

void replace_ref(PyObject *&slot, PyObject *value) {
    PyObject *old = slot;
    slot = value;
    Py_XDECREF(old);
}

// One remembered conversion: the last naive date-time, the pattern (for
// strftime) and its text.  Plain pointers holding strong references: a
// static nb::object would be destroyed after the interpreter has gone.
struct LastText {
    PyObject *key = nullptr, *extra = nullptr, *text = nullptr;

    bool hit(PyObject *value, PyObject *extra_key) const {
        return key && same_naive_datetime(key, value) &&
               (extra_key == nullptr || extra == extra_key ||
                PyUnicode_Compare(extra, extra_key) == 0);
    }

    void clear() {
        replace_ref(key, nullptr);
        replace_ref(extra, nullptr);
        replace_ref(text, nullptr);
    }

    void store(nb::handle new_key, nb::handle new_extra, nb::handle new_text) {
        replace_ref(key, nb::borrow(new_key).release().ptr());
        replace_ref(extra, new_extra.is_valid() ? nb::borrow(new_extra).release().ptr() : nullptr);
        replace_ref(text, nb::borrow(new_text).release().ptr());
    }
};

LastText last_str, last_strftime;

// --- enumeration members -----------------------------------------------------
//
// A member's str() is remembered only where it is provably Enum.__str__'s
// "%s.%s" % (self.__class__.__name__, self._name_): the class reads its
// attributes the ordinary way and keeps Enum's own __str__ and object's own
// __class__, its metaclass reads the class's __name__ as type does, and both
// texts are exact.  Each answer holds while the class's and the metaclass's
// version tags do (a change to either, or to a base, gives a new tag) and
// the member's _name_ is the same object; any other member, or a build
// without version tags (see kClassInternals), is converted each time.

struct EnumText {
    PyTypeObject *type;
    unsigned int tag, meta_tag;
    PyObject *name, *text; // strong references, as is the member's key
};

// A bound on the members remembered, so that a host minting enumeration
// members without end cannot grow the cache without end; the host's own
// enumerations have a few dozen.
constexpr size_t kEnumCacheLimit = 4096;
std::unordered_map<PyObject *, EnumText> enum_texts;

// The attributes a plain member's str() goes through, as their classes hold
// them (made at init_text_cache).
struct {
    nb::handle enum_str, object_class, type_name, type_getattribute;
} originals;

// Whether str() of every member of `type` is Enum.__str__'s text of the
// class's name and the member's _name_, as read here.
bool plain_enum_str(PyTypeObject *type) {
    const auto &o = originals;
    PyTypeObject *meta = Py_TYPE(reinterpret_cast<PyObject *>(type));
    // The metaclass may have a __getattr__ (EnumMeta has, before 3.12): it
    // is asked only for what type's own reading cannot find, and type's
    // __name__ is always found.
    const bool meta_reads_as_type =
        type_getattro(meta) == type_getattro(&PyType_Type) ||
        type_lookup(meta, n.__getattribute__.ptr()) == o.type_getattribute.ptr();
    return ordinary_attribute_reads(type) &&
           type_lookup(type, n.__str__.ptr()) == o.enum_str.ptr() &&
           type_lookup(type, n.__class__.ptr()) == o.object_class.ptr() &&
           !is_data_descriptor(type_lookup(type, n._name_.ptr())) &&
           meta_reads_as_type && type_lookup(meta, n.__name__.ptr()) == o.type_name.ptr();
}

// The text of enumeration member `v`, remembered where that is exact.
nb::object enum_member_str(PyObject *v) {
    PyTypeObject *type = Py_TYPE(v);
    PyTypeObject *meta = Py_TYPE(reinterpret_cast<PyObject *>(type));
    if (auto it = enum_texts.find(v); it != enum_texts.end()) {
        const EnumText &e = it->second;
        if (e.type == type && e.tag == type_version(type) && e.meta_tag == type_version(meta) &&
            get_attr(v, n._name_).ptr() == e.name)
            return nb::borrow(e.text);
    }
    nb::object text = str_of(v);
    // Read after the look-ups above, which give the types tags if they had none.
    if (!plain_enum_str(type))
        return text;
    const unsigned int tag = type_version(type), meta_tag = type_version(meta);
    nb::object name = get_attr(nb::handle(v), n._name_);
    nb::object class_name = get_attr(nb::handle(reinterpret_cast<PyObject *>(type)), n.__name__);
    if (tag == 0 || meta_tag == 0 || !PyUnicode_CheckExact(name.ptr()) ||
        !PyUnicode_CheckExact(class_name.ptr()))
        return text;
    // Looked up again: the conversions above ran Python code, which may have
    // changed the table.
    const EnumText entry{type, tag, meta_tag, nb::object(name).release().ptr(),
                         nb::object(text).inc_ref().ptr()};
    if (auto it = enum_texts.find(v); it != enum_texts.end()) {
        const EnumText old = it->second;
        it->second = entry;
        Py_DECREF(old.name); // exact texts: their release runs no code
        Py_DECREF(old.text);
    } else if (enum_texts.size() < kEnumCacheLimit) {
        Py_INCREF(v);
        enum_texts.emplace(v, entry);
    } else {
        Py_DECREF(entry.name);
        Py_DECREF(entry.text);
    }
    return text;
}

bool is_enum_member(PyObject *v) {
    return PyType_IsSubtype(Py_TYPE(reinterpret_cast<PyObject *>(Py_TYPE(v))),
                            reinterpret_cast<PyTypeObject *>(i.EnumMeta.ptr()));
}

} // namespace

void init_text_cache() {
    n.intern_all();
    i.import_all();
    if (!kClassInternals)
        return;
    nb::handle object_type(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    nb::handle type_type(reinterpret_cast<PyObject *>(&PyType_Type));
    originals = {ClassBuilder::own_method(i.Enum, "__str__"),
                 ClassBuilder::own_method(object_type, "__class__"),
                 ClassBuilder::own_method(type_type, "__name__"),
                 ClassBuilder::own_method(type_type, "__getattribute__")};
}

nb::object cached_str(nb::handle value) {
    PyObject *v = value.ptr();
    if (is_exact_datetime(v)) {
        if (last_str.hit(v, nullptr))
            return nb::borrow(last_str.text);
        nb::object text = naive_datetime_str(v); // none for a zoned one
        if (!text.is_valid())
            return str_of(value);
        last_str.store(value, nb::handle(), text);
        return text;
    }
    if (PyUnicode_CheckExact(v))
        return nb::borrow(value);
    if (kClassInternals && is_enum_member(v))
        return enum_member_str(v);
    return str_of(value);
}

nb::object cached_strftime(nb::handle value, nb::handle fmt) {
    PyObject *v = value.ptr();
    const bool cacheable = is_exact_datetime(v) && PyUnicode_CheckExact(fmt.ptr());
    if (cacheable && last_strftime.hit(v, fmt.ptr()))
        return nb::borrow(last_strftime.text);
    // Only the numeric patterns written here are remembered: another
    // directive may follow the locale or the zone, either of which can change.
    if (cacheable) {
        nb::object text = numeric_strftime(v, fmt.ptr());
        if (text.is_valid()) {
            last_strftime.store(value, fmt, text);
            return text;
        }
    }
    return call_method(value, n.strftime, fmt);
}

void forget_kept_texts() {
    last_str.clear();
    last_strftime.clear();
    // Emptied before the references go: a member's finaliser may run here.
    std::unordered_map<PyObject *, EnumText> held;
    held.swap(enum_texts);
    for (auto &[member, e] : held) {
        Py_DECREF(member);
        Py_DECREF(e.name);
        Py_DECREF(e.text);
    }
}

} // namespace zelmo
