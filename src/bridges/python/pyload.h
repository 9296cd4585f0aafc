// Python library loading and the wrappers the bridge calls Python through. The program is not
// linked against Python: the library named by the configuration file ".pyconfig" of the machine's
// library folder is opened at the first look-up, and each C-API function is looked up by name once.
//
// Contract: a wrapper whose look-up fails returns its failure value without calling, and the same
// name is looked up again at its next call. The library is opened only when the file is owned by
// root and writable by nobody else, since its code runs inside every database process.
#pragma once
#include <cstddef>
#include <cstdint>

struct PyObject;        // the Python object layout: reference count, then the type pointer
struct PyThreadState;

extern "C" {

void* DLLPYTHONFind(const char* name);   // (void*)-1 on failure
int W9_initpython(void);
int W9_reinitpython(void);

// Configuration values (256 bytes each) and the library state.
extern char q4py_home[256];
extern char q4py_lib[256];
extern int q4py_state;   // 0 not initialised, 1 by this process, 2 found initialised
extern PyThreadState* q4py_main_thread;   // the main interpreter's thread state
// Forgets the opened library's configuration, so the next look-up reads it again (tests).
void q4py_forget_config(void);
// Reads ".pyconfig" into the two values; 0, or -1 with the exception text set.
int q4py_read_config(void);

PyObject* W9_PyRun_StringFlags(const char* code, int start, PyObject* globals, PyObject* locals, void* flags);
PyObject* W9_PyImport_AddModule(const char* name);
PyObject* W9_PyModule_GetDict(PyObject* m);
int W9_PyErr_ExceptionMatches(PyObject* exc);
int W9_PyErr_Print(void);
void* W9_PyExc_SystemExit(void);   // the address of the variable that holds the class
int W9_Py_IsInitialized(void);
int W9_PyEval_AcquireThread(PyThreadState* t);
int W9_PyEval_ReleaseThread(PyThreadState* t);
int W9_Py_EndInterpreter(PyThreadState* t);
int W9_PyTuple_SetItem(PyObject* t, ptrdiff_t i, PyObject* o);
int W9_PyObject_SetAttrString(PyObject* o, const char* name, PyObject* v);
int W9_PyGILState_Ensure(void);
int W9_PyGILState_Release(int state);
int W9_PyErr_Fetch(PyObject** t, PyObject** v, PyObject** tb);
PyThreadState* W9_PyEval_SaveThread(void);
int W9_PyEval_RestoreThread(PyThreadState* t);
PyThreadState* W9_PyThreadState_Swap(PyThreadState* t);
PyThreadState* W9_Py_NewInterpreter(void);
PyObject* W9_PyUnicode_Join(PyObject* sep, PyObject* seq);
PyObject* W9_PyUnicode_Replace(PyObject* s, PyObject* a, PyObject* b, ptrdiff_t n);
PyObject* W9_PyUnicode_FromString(const char* s);
PyObject* W9_PyImport_ImportModule(const char* name);
PyObject* W9_PyObject_Str(PyObject* o);
PyObject* W9_PyObject_Bytes(PyObject* o);
char* W9_PyBytes_AsString(PyObject* o);
ptrdiff_t W9_PyBytes_Size(PyObject* o);
PyObject* W9_PyErr_Occurred(void);
PyObject* W9_PyUnicode_AsEncodedString(PyObject* s, const char* enc, const char* errors);
PyObject* W9_PyUnicode_Decode(const char* s, ptrdiff_t n, const char* enc, const char* errors);
PyObject* W9_PyObject_CallObject(PyObject* f, PyObject* args);
PyObject* W9_PyTuple_New(ptrdiff_t n);
PyObject* W9_PyObject_GetAttrString(PyObject* o, const char* name);
PyObject* W9_PyFloat_FromDouble(double d);
PyObject* W9_PyLong_FromLong(long v);
double W9_PyFloat_AsDouble(PyObject* o);
long W9_PyLong_AsLong(PyObject* o);
long long W9_PyLong_AsLongLong(PyObject* o);
int W9_PyCallable_Check(PyObject* o);
int W9_PyErr_Clear(void);
int W9_PyErr_NormalizeException(PyObject** t, PyObject** v, PyObject** tb);
int W9_Py_Finalize(void);
int W9_Py_InitializeEx(int sigs);
int W9_PyType_IsSubtype(void* a, void* b);
unsigned long W9_PyType_GetFlags(void* type);
void* W9_PyFloat_Type(void);
void* W9_PyFunction_Type(void);
void* W9_PyCFunction_Type(void);
void* W9_PyModule_Type(void);
PyObject* W9_Py_None(void);

// Object helpers over the stable layout (reference count first, type pointer second).
PyObject* W9_Py_XINCREF(PyObject* o);
void W9_Py_XDECREF(PyObject* o);
void* W9_Py_TYPE(PyObject* o);
int W9_PyLong_Check(PyObject* o);
int W9_PyUnicode_Check(PyObject* o);
int W9_PyFunction_Check(PyObject* o);
int W9_PyCFunction_Check(PyObject* o);
int W9_PyObject_TypeCheck(PyObject* o, void* type);
int W9_PyFloat_Check(PyObject* o);
int W9_PyModule_Check(PyObject* o);
PyObject* W9_PyObject_CallMethod(PyObject* o, const char* name, PyObject* args);

// Runs code as a module's statements in __main__ without ever ending the process: 0 when it ran,
// PY_RUN_FAILED with its exception pending, PY_RUN_EXIT with a SystemExit pending (a raise of it,
// sys.exit(), exit()), which the caller reports as the call's error rather than leaving the process.
enum : int { PY_RUN_OK = 0, PY_RUN_FAILED = 1, PY_RUN_EXIT = 2 };
int W9_run_code(const char* code);

}  // extern "C"
