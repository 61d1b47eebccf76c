// What a module binds at load, each name written once: the X-macro lists of
// interned names, texts, imports and module globals (ModuleGlobal), and
// NameList, the interned names of a fixed table.
#pragma once

#include "core/python/calls.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace zelmo {

namespace nb = nanobind;

// A global of a native module, read afresh at each use so that Python code
// (and tests) can rebind it.
class ModuleGlobal {
public:
    // Interns `name` and binds it in `module` to `value` (left unbound when
    // `value` is null, for the module's init to set).
    void bind(nb::handle module, const char *name, nb::handle value = nb::handle()) {
        dict_ = PyModule_GetDict(module.ptr());
        name_ = intern(name);
        if (value.is_valid())
            set(value);
    }
    nb::object operator()() const { return lookup_or_name_error(dict_, name_); }
    void set(nb::handle value) const {
        if (PyDict_SetItem(dict_, name_.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }

private:
    PyObject *dict_ = nullptr; // borrowed: a module's namespace lives as long as the process
    nb::handle name_;
};

// --- what a module binds at load, each name written once ---------------------
//
// A module lists its names in X-macro lists and one macro turns each list
// into a struct with one field per entry, plus the function that fills it in
// the module's init:
//
//   #define NAMES(X) X(url) X(cnt)                 // interned attribute names
//   ZELMO_NAMES(NAMES) n;                          // nb::handle n.url, n.cnt
//   n.intern_all();
//
//   #define TEXTS(X) X(blank, " ")                 // interned texts
//   ZELMO_TEXTS(TEXTS) t;  t.intern_all();         // nb::handle t.blank
//
// Imported objects are listed the way Python imports them:
//   IMPORT(os)                              import os
//   IMPORT_AS("tessar_mod_zelmo.conf", conf)   import tessar_mod_zelmo.conf as conf
//   FROM("io", BytesIO)                     from io import BytesIO
//   FROM_AS("socket", "timeout", socket_timeout)   from socket import timeout as ...
// either kept by the module for its own use,
//   #define IMPORTS(IMPORT, IMPORT_AS, FROM, FROM_AS) FROM("io", BytesIO)
//   ZELMO_IMPORTS(IMPORTS) i;  i.import_all();     // nb::handle i.BytesIO
// or bound as the module's globals, beside the ones its init sets (OWN):
//   #define GLOBALS(IMPORT, IMPORT_AS, FROM, FROM_AS, OWN) IMPORT(yaml) OWN(conf)
//   ZELMO_GLOBALS(GLOBALS) g;  g.bind_all(m);      // ModuleGlobal g.yaml, g.conf
//
// Every handle is kept for the life of the process.
#define ZELMO_HANDLE_FIELD(field, ...) ::nanobind::handle field;
#define ZELMO_INTERN_NAME(field) field = ::zelmo::intern(#field);
#define ZELMO_INTERN_TEXT(field, text) field = ::zelmo::intern(text);

#define ZELMO_NAMES(LIST) \
    struct { LIST(ZELMO_HANDLE_FIELD) void intern_all() { LIST(ZELMO_INTERN_NAME) } }
#define ZELMO_TEXTS(LIST) \
    struct { LIST(ZELMO_HANDLE_FIELD) void intern_all() { LIST(ZELMO_INTERN_TEXT) } }

// The field each import form declares: its last argument.
#define ZELMO_HANDLE_1(name) ::nanobind::handle name;
#define ZELMO_HANDLE_2(a, name) ::nanobind::handle name;
#define ZELMO_HANDLE_3(a, b, name) ::nanobind::handle name;
#define ZELMO_GLOBAL_1(name) ::zelmo::ModuleGlobal name;
#define ZELMO_GLOBAL_2(a, name) ::zelmo::ModuleGlobal name;
#define ZELMO_GLOBAL_3(a, b, name) ::zelmo::ModuleGlobal name;

// What each import form imports.
#define ZELMO_IMPORTED(name) ::zelmo::import_value(#name, "")
#define ZELMO_IMPORTED_AS(module, name) ::zelmo::import_value(module, "")
#define ZELMO_FROM(module, name) ::zelmo::import_value(module, #name)
#define ZELMO_FROM_AS(module, attribute, name) ::zelmo::import_value(module, attribute)

#define ZELMO_KEEP_IMPORT(name) name = ZELMO_IMPORTED(name).release();
#define ZELMO_KEEP_IMPORT_AS(module, name) name = ZELMO_IMPORTED_AS(module, name).release();
#define ZELMO_KEEP_FROM(module, name) name = ZELMO_FROM(module, name).release();
#define ZELMO_KEEP_FROM_AS(module, attribute, name) \
    name = ZELMO_FROM_AS(module, attribute, name).release();
#define ZELMO_IMPORTS(LIST)                                                                \
    struct {                                                                               \
        LIST(ZELMO_HANDLE_1, ZELMO_HANDLE_2, ZELMO_HANDLE_2, ZELMO_HANDLE_3)              \
        void import_all() {                                                                \
            LIST(ZELMO_KEEP_IMPORT, ZELMO_KEEP_IMPORT_AS, ZELMO_KEEP_FROM, ZELMO_KEEP_FROM_AS) \
        }                                                                                  \
    }

#define ZELMO_BIND_IMPORT(name) name.bind(m, #name, ZELMO_IMPORTED(name));
#define ZELMO_BIND_IMPORT_AS(module, name) name.bind(m, #name, ZELMO_IMPORTED_AS(module, name));
#define ZELMO_BIND_FROM(module, name) name.bind(m, #name, ZELMO_FROM(module, name));
#define ZELMO_BIND_FROM_AS(module, attribute, name) \
    name.bind(m, #name, ZELMO_FROM_AS(module, attribute, name));
#define ZELMO_BIND_OWN(name) name.bind(m, #name);
#define ZELMO_GLOBALS(LIST)                                                                \
    struct {                                                                               \
        LIST(ZELMO_GLOBAL_1, ZELMO_GLOBAL_2, ZELMO_GLOBAL_2, ZELMO_GLOBAL_3, ZELMO_GLOBAL_1) \
        void bind_all(::nanobind::handle m) {                                              \
            LIST(ZELMO_BIND_IMPORT, ZELMO_BIND_IMPORT_AS, ZELMO_BIND_FROM, ZELMO_BIND_FROM_AS, \
                 ZELMO_BIND_OWN)                                                           \
        }                                                                                  \
    }

// Interned names for a fixed table, in the table's order: a list of texts,
// or of entries whose `name` is the text (with more about each entry).
// size() is the table's length.
template <typename Entry, size_t N> class NameList {
public:
    explicit constexpr NameList(const Entry (&entries)[N]) : entries_(entries) {}
    void intern_all() {
        for (size_t i = 0; i < N; ++i)
            names_[i] = intern(text_of(entries_[i]));
    }
    static constexpr size_t size() { return N; }
    nb::handle operator[](size_t i) const { return names_[i]; }
    const Entry &entry(size_t i) const { return entries_[i]; }
    const nb::handle *begin() const { return names_; }
    const nb::handle *end() const { return names_ + N; }

private:
    static const char *text_of(const char *text) { return text; }
    template <typename E> static const char *text_of(const E &e) { return e.name; }

    const Entry (&entries_)[N];
    nb::handle names_[N];
};

} // namespace zelmo
