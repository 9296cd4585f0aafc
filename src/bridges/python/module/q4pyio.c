/* The extension module _q4pyIO that the bridge's redirection script imports: Q4_input reads a line
 * of the user's terminal through the BASIC input callback, Q4_print writes text through the BASIC
 * print callback. The callbacks are the bridge's own functions, passed as addresses by the script
 * the bridge formats. Text crosses as ISO 8859-1, one byte per character, as BASIC strings are.
 * Built against the installation's Python headers and loaded into a process that already holds
 * libpython, so it links no Python library itself. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>

typedef char *(*q4_input_cb)(const char *prompt);
typedef void (*q4_print_cb)(const char *text);

static PyObject *q4_input(PyObject *self, PyObject *args) {
    const char *prompt;
    unsigned long long cb, ts;
    (void)self;
    if (!PyArg_ParseTuple(args, "etKK", "latin-1", &prompt, &cb, &ts)) return NULL;
    char *line = NULL;
    if (cb) {
        /* The terminal may block: other threads of Python may run meanwhile. */
        Py_BEGIN_ALLOW_THREADS
        line = ((q4_input_cb)(uintptr_t)cb)(prompt);
        Py_END_ALLOW_THREADS
    }
    PyMem_Free((void *)prompt);
    PyObject *r = PyUnicode_DecodeLatin1(line ? line : "", line ? (Py_ssize_t)strlen(line) : 0, "replace");
    free(line);
    return r;
}

static PyObject *q4_print(PyObject *self, PyObject *args) {
    PyObject *text;
    unsigned long long cb;
    (void)self;
    if (!PyArg_ParseTuple(args, "UK", &text, &cb)) return NULL;
    PyObject *b = PyUnicode_AsEncodedString(text, "latin-1", "replace");
    if (!b) return NULL;
    if (cb) ((q4_print_cb)(uintptr_t)cb)(PyBytes_AsString(b));
    Py_DECREF(b);
    Py_RETURN_NONE;
}

static PyMethodDef q4pyio_methods[] = {
    {"Q4_input", q4_input, METH_VARARGS, "Read a line of the BASIC terminal."},
    {"Q4_print", q4_print, METH_VARARGS, "Write text on the BASIC terminal."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef q4pyio_module = {PyModuleDef_HEAD_INIT, "_q4pyIO", NULL, -1, q4pyio_methods,
                                           NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__q4pyIO(void) { return PyModule_Create(&q4pyio_module); }
