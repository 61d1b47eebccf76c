// The numeric strftime patterns of log stamps, written natively (contract in
// numeric_strftime.hpp).
#include "core/text/numeric_strftime.hpp"
#include "core/python/calls.hpp"
#include "core/python/capi.hpp"

#include <string>

namespace zelmo {
namespace {

// Writes `value` as exactly `width` digits, filling from the last digit back; leading places
// become zeros (7 at width 2 gives "07") and digits beyond `width` are dropped, so `width` must
// stay within the 8-byte buffer.
void put_padded(std::string &out, int value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<size_t>(width));
}

} // namespace

// Returns an invalid object when naive_datetime_fields rejects `v`, which the caller takes as the
// sign to use str().
nb::object naive_datetime_str(PyObject *v) {
    DateTimeFields f;
    if (!naive_datetime_fields(v, f))
        return nb::object();
    std::string out;
    // 19 characters for the date and time, plus 7 for a fractional part.
    out.reserve(26);
    put_padded(out, f.year, 4);
    out.push_back('-');
    put_padded(out, f.month, 2);
    out.push_back('-');
    put_padded(out, f.day, 2);
    out.push_back(' ');
    put_padded(out, f.hour, 2);
    out.push_back(':');
    put_padded(out, f.minute, 2);
    out.push_back(':');
    put_padded(out, f.second, 2);
    if (f.microsecond != 0) {
        out.push_back('.');
        put_padded(out, f.microsecond, 6);
    }
    return steal_or_throw(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

nb::object numeric_strftime(PyObject *v, PyObject *fmt) {
    Py_ssize_t size = 0;
    const char *pattern = PyUnicode_AsUTF8AndSize(fmt, &size);
    if (!pattern)
        throw nb::python_error();
    DateTimeFields f;
    // A pattern over 256 bytes or a year below 1000 gives an invalid object, so the datetime's own
    // strftime runs.
    if (size > 256 || !naive_datetime_fields(v, f) || f.year < 1000)
        return nb::object();
    std::string out;
    out.reserve(static_cast<size_t>(size) + 32);
    for (Py_ssize_t i = 0; i < size; ++i) {
        char c = pattern[i];
        // Rejects control bytes and every byte of a multi-byte UTF-8 character, whether char is
        // signed or not, so the output is ASCII.
        if (c < 0x20 || c > 0x7e)
            return nb::object();
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // A lone '%' at the end is left to the interpreter.
        if (++i == size)
            return nb::object();
        switch (pattern[i]) {
        case 'Y': put_padded(out, f.year, 4); break;
        case 'm': put_padded(out, f.month, 2); break;
        case 'd': put_padded(out, f.day, 2); break;
        case 'H': put_padded(out, f.hour, 2); break;
        case 'M': put_padded(out, f.minute, 2); break;
        case 'S': put_padded(out, f.second, 2); break;
        // Microseconds always take six digits: 500 gives "000500".
        case 'f': put_padded(out, f.microsecond, 6); break;
        case '%': out.push_back('%'); break;
        default: return nb::object();
        }
    }
    return steal_or_throw(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

} // namespace zelmo
