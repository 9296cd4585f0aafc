// Python values and exceptions: conversions between BASIC values and Python objects, the exception
// texts, and the table of Python objects that BASIC variables refer to by handle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bridges/python/pyvalue.h"

namespace {

// Carries values both ways between BASIC and Python and keeps the last exception as three fixed
// text buffers for the whole process. Arguments become new Python objects; results come back as
// one 64-bit word plus a type code saying whether it is an integer, a heap pointer or a handle.
// Objects with no BASIC equivalent stay in a growable table, where a reference count decides when
// the Python reference is given back. Python errors met while converting a result are moved into
// the text buffers, which also clears Python's own error indicator.
constexpr char PY_ENCODING[] = "iso8859-1";
// A character outside the set becomes a question mark instead of failing the conversion, so a euro
// sign reaches BASIC as "?".
constexpr char PY_ERRORS[] = "replace";
constexpr char PY_USER_ERROR[] = "Q4PythonAPI.UserError";
constexpr int PY_NUMBER_TEXT = 256;

char ex_type[PY_TEXT];
char ex_msg[PY_TEXT];
char ex_trace[PY_TRACE];

void set_text(char* to, size_t size, const char* text) {
    // Text that is too long is cut to fit and still terminated; null becomes the empty text.
    std::snprintf(to, size, "%s", text ? text : "");
}

// A calloc'd NUL-terminated copy of a bytes object, whose reference it gives back; null on failure.
char* bytes_copy(PyObject* b) {
    if (!b) return nullptr;
    ptrdiff_t n = W9_PyBytes_Size(b);
    char* p = W9_PyBytes_AsString(b);
    // The extra zeroed byte is the terminator, so an empty bytes object still gives a valid empty
    // string rather than null.
    char* out = n >= 0 && p ? static_cast<char*>(std::calloc(n + 1, 1)) : nullptr;
    if (out) std::memcpy(out, p, n);
    W9_Py_XDECREF(b);
    return out;
}

// The object table. A handle is the entry's index plus one, with the entry's generation above it,
// so a handle of an entry given back never names its successor.
struct py_entry {
    PyObject* obj;
    int32_t refs;
    uint32_t gen;
};
constexpr int PY_HANDLE_BITS = 24;
constexpr int64_t PY_INDEX_MASK = (1 << PY_HANDLE_BITS) - 1;
py_entry* table = nullptr;
int table_size = 0;

py_entry* entry_of(int64_t h) {
    if (h <= 0) return nullptr;
    // Handle 50331651 is 3 * 16777216 + 3, which names index 2 in generation 3. It is refused once
    // that entry has moved on to generation 4.
    int64_t i = (h & PY_INDEX_MASK) - 1;
    uint32_t gen = static_cast<uint32_t>(h >> PY_HANDLE_BITS);
    if (i < 0 || i >= table_size || !table[i].obj || table[i].gen != gen) return nullptr;
    return &table[i];
}

// The text of an object as bytes of the BASIC character set, set into the given text.
bool set_from_object(PyObject* o, void (*setter)(const char*)) {
    PyObject* s = W9_PyObject_Str(o);
    if (!s) return false;
    char* c = U_unicode2cstring(s);
    W9_Py_XDECREF(s);
    if (!c) return false;
    setter(c);
    W9free(c);
    return true;
}

// Takes over all three references on every path, so the caller must not touch them afterwards.
void fetch_traceback(PyObject* t, PyObject* v, PyObject* tb) {
    PyObject* mod = W9_PyImport_ImportModule("traceback");
    PyObject* args = W9_PyTuple_New(3);
    if (!mod || !args) {
        W9_Py_XDECREF(mod);
        W9_Py_XDECREF(args);
        W9_Py_XDECREF(t);
        W9_Py_XDECREF(v);
        W9_Py_XDECREF(tb);
        return;
    }
    // The tuple takes over the three references.
    W9_PyTuple_SetItem(args, 0, t);
    // Storing into a tuple uses up a reference, so None needs one of its own here.
    W9_PyTuple_SetItem(args, 1, v ? v : W9_Py_XINCREF(W9_Py_None()));
    W9_PyTuple_SetItem(args, 2, tb);
    PyObject* lines = W9_PyObject_CallMethod(mod, "format_exception", args);
    PyObject* nl = W9_PyUnicode_FromString("\n");
    PyObject* crlf = W9_PyUnicode_FromString("\r\n");
    // The formatted lines already end in a newline, so joining "a\n" and "b\n" leaves a blank line
    // between them; the replacement then turns every newline into CR LF.
    PyObject* joined = lines && nl ? W9_PyUnicode_Join(nl, lines) : nullptr;
    PyObject* text = joined && crlf ? W9_PyUnicode_Replace(joined, nl, crlf, -1) : nullptr;
    char* c = text ? U_unicode2cstring(text) : nullptr;
    if (c) setExceptionTrace(c);
    W9free(c);
    for (PyObject* o : {text, joined, crlf, nl, lines, args, mod}) W9_Py_XDECREF(o);
}

}  // namespace

extern "C" {

void resetException(void) {
    ex_type[0] = ex_msg[0] = ex_trace[0] = 0;
}
void initCallPy(void) { resetException(); }
void setExceptionType(const char* text) { set_text(ex_type, sizeof ex_type, text); }
void setExceptionMsg(const char* text) { set_text(ex_msg, sizeof ex_msg, text); }
void setExceptionTrace(const char* text) { set_text(ex_trace, sizeof ex_trace, text); }
char* getExceptionType(void) { return ex_type; }
char* getExceptionMsg(void) { return ex_msg; }
char* getExceptionTrace(void) { return ex_trace; }

void U_setPythonException(const char* message) {
    setExceptionType(PY_USER_ERROR);
    setExceptionMsg(message);
}

void U_addPythonException(const char* text) {
    size_t n = std::strlen(ex_msg);
    // The setters always leave a terminator, so n is below the buffer size and text that does not
    // fit is cut.
    std::snprintf(ex_msg + n, sizeof ex_msg - n, "%s", text);
}

void U_fetchPythonException(void) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    W9_PyErr_Fetch(&t, &v, &tb);
    // Python may hold the error as a class with a bare value; normalizing makes v a real exception
    // instance before its text is taken.
    W9_PyErr_NormalizeException(&t, &v, &tb);
    if (t) {
        PyObject* name = W9_PyObject_GetAttrString(t, "__name__");
        if (name) set_from_object(name, setExceptionType);
        W9_Py_XDECREF(name);
    }
    if (v) set_from_object(v, setExceptionMsg);
    // This comes last because the references to t and v pass on with the traceback.
    if (tb) fetch_traceback(t, v, tb);
    else {
        W9_Py_XDECREF(t);
        W9_Py_XDECREF(v);
    }
    // Drops errors raised by the conversions above, which would otherwise look like failures of
    // the next Python call.
    W9_PyErr_Clear();
}

char* U_unicode2cstring(PyObject* s) { return bytes_copy(W9_PyUnicode_AsEncodedString(s, PY_ENCODING, PY_ERRORS)); }

PyObject* U_cstringlen2unicode(const char* text, int64_t length) {
    return W9_PyUnicode_Decode(text, static_cast<ptrdiff_t>(length), PY_ENCODING, PY_ERRORS);
}

char* U_bytes2cstring(PyObject* o) { return bytes_copy(W9_PyObject_Bytes(o)); }

void W9free(char* s) { std::free(s); }

PyObject* getExprValue(int64_t value, const descr_t* d) {
    // The handle test comes first because object descriptors also carry the integer flag; the
    // table keeps its own reference, so the result needs another.
    if ((d->f & df::INT) && (d->f & df::PYOBJ)) return W9_Py_XINCREF(py_obj(value));
    if ((d->f & df::FLT) && !(d->f & df::INT)) return W9_PyFloat_FromDouble(d->r);
    if ((d->f & df::STR) && !(d->f & df::INT)) {
        const char* s = reinterpret_cast<const char*>(value);
        return U_cstringlen2unicode(s ? s : "", s ? static_cast<int64_t>(std::strlen(s)) : 0);
    }
    return W9_PyLong_FromLong(static_cast<long>(value));
}

int64_t setReturnResult(PyObject* o, int* type) {
    if (!o) return 0;
    if (W9_PyLong_Check(o)) {
        *type = PYR_INT;
        long v = W9_PyLong_AsLong(o);
        // A result of -1 is also a legitimate value, so only the error indicator tells failure
        // apart.
        if (!W9_PyErr_Occurred()) return v;
        U_fetchPythonException();
        if (std::strcmp(ex_type, "OverflowError") != 0) return -1;
        // Overflow is not yet a failure, so its texts are wiped before the wider attempt. Where
        // long has 32 bits, 3000000000 fails above and is returned as digits in a string.
        resetException();
        long long w = W9_PyLong_AsLongLong(o);
        if (W9_PyErr_Occurred()) {
            U_fetchPythonException();
            return -1;
        }
        char* text = static_cast<char*>(std::malloc(PY_NUMBER_TEXT));
        if (!text) return -1;
        std::snprintf(text, PY_NUMBER_TEXT, "%llu", static_cast<unsigned long long>(w));
        *type = PYR_STRING;
        return reinterpret_cast<int64_t>(text);
    }
    if (W9_PyFloat_Check(o)) {
        double d = W9_PyFloat_AsDouble(o);
        if (W9_PyErr_Occurred()) {
            U_fetchPythonException();
            *type = PYR_INT;
            return -1;
        }
        // The word returned is a pointer to this heap block, not the bits of the number.
        double* p = static_cast<double*>(std::malloc(sizeof(double)));
        if (!p) return -1;
        *p = d;
        *type = PYR_DOUBLE;
        return reinterpret_cast<int64_t>(p);
    }
    if (W9_PyUnicode_Check(o)) {
        char* c = U_unicode2cstring(o);
        if (!c) {
            U_fetchPythonException();
            *type = PYR_INT;
            return -1;
        }
        *type = PYR_STRING;
        return reinterpret_cast<int64_t>(c);
    }
    *type = PYR_OBJECT;
    // The caller keeps its reference to o, so the table is given a second one to own.
    return py_handle_new(W9_Py_XINCREF(o));
}

int64_t py_handle_new(PyObject* o) {
    if (!o) return 0;
    int i = 0;
    while (i < table_size && table[i].obj) i++;
    if (i == table_size) {
        int n = table_size ? table_size * 2 : 64;
        // Sizes double from 64, so the largest table is 8388608 entries; the next doubling,
        // 16777216, would exceed the 24-bit index part.
        if (n > PY_INDEX_MASK) return 0;
        py_entry* t = static_cast<py_entry*>(std::realloc(table, sizeof(py_entry) * n));
        if (!t) return 0;
        // Zeroed entries count as free and start at generation 0.
        std::memset(t + table_size, 0, sizeof(py_entry) * (n - table_size));
        table = t;
        table_size = n;
    }
    table[i].obj = o;
    table[i].refs = 1;
    return (static_cast<int64_t>(table[i].gen) << PY_HANDLE_BITS) | (i + 1);
}

PyObject* py_obj(int64_t handle) {
    py_entry* e = entry_of(handle);
    return e ? e->obj : nullptr;
}

void py_handle_ref(int64_t handle, int delta) {
    py_entry* e = entry_of(handle);
    if (!e) return;
    if (delta > 0) {
        e->refs++;
        return;
    }
    if (--e->refs > 0) return;
    PyObject* o = e->obj;
    // The entry is emptied before the reference is dropped, because a Python finalizer may run and
    // call back into this table, even moving it; e must not be used after that.
    e->obj = nullptr;
    e->gen++;
    W9_Py_XDECREF(o);
}

void py_handles_clear(void) {
    for (int i = 0; i < table_size; i++) {
        if (!table[i].obj) continue;
        // Entries are reached by index on each round, since dropping an object may run code that
        // reallocates the table.
        PyObject* o = table[i].obj;
        table[i].obj = nullptr;
        table[i].gen++;
        W9_Py_XDECREF(o);
    }
}

int py_handles_live(void) {
    int n = 0;
    // Counts occupied entries, not BASIC references: a handle held by three variables adds one.
    for (int i = 0; i < table_size; i++) n += table[i].obj != nullptr;
    return n;
}

}  // extern "C"
