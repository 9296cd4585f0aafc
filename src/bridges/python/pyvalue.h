// Python values and exceptions of the bridge: BASIC arguments made Python objects, Python results
// made results of an entry, the ISO 8859-1 string encoding both ways, and the three exception texts
// (type, message, traceback) that BASIC sees after a call.
//
// Contract: BASIC never holds a Python object's address. A descriptor with the Python-object flag
// holds a handle into the process's object table; each BASIC reference to a handle is counted in
// the table, and the table holds one Python reference per live entry.
#pragma once
#include <cstdint>
#include "bridges/python/pyload.h"
#include "q4/descr.h"

// Result types of an entry.
enum : int { PYR_INT = 0, PYR_DOUBLE = 1, PYR_STRING = 2, PYR_OBJECT = 3 };

constexpr int PY_TEXT = 4096;
constexpr int PY_TRACE = 16384;

extern "C" {

// Exception texts, one set per process.
void initCallPy(void);
void resetException(void);
void setExceptionType(const char* text);
void setExceptionMsg(const char* text);
void setExceptionTrace(const char* text);
char* getExceptionType(void);
char* getExceptionMsg(void);
char* getExceptionTrace(void);
void U_setPythonException(const char* message);
void U_addPythonException(const char* text);
void U_fetchPythonException(void);

// Conversions.
PyObject* getExprValue(int64_t value, const descr_t* d);
int64_t setReturnResult(PyObject* o, int* type);
char* U_unicode2cstring(PyObject* s);
PyObject* U_cstringlen2unicode(const char* text, int64_t length);
char* U_bytes2cstring(PyObject* o);
void W9free(char* s);

// The object table. A new entry takes over the one reference the caller holds; the handle is
// positive. py_obj gives the object of a live handle (no new reference) or null.
int64_t py_handle_new(PyObject* o);
PyObject* py_obj(int64_t handle);
// One BASIC reference more (+1) or less (-1); the last one gives the object's reference back.
void py_handle_ref(int64_t handle, int delta);
// Gives back every entry (the interpreter they belong to is ending); handles become invalid.
void py_handles_clear(void);
int py_handles_live(void);

}  // extern "C"
