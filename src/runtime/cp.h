// The host-program interface: the flat set of _CP_ functions through which native code (the client
// API slave, the SQL engine) reaches run-time strings, files, select lists, commands and the log-on.
//
// Convention shared by every function: results come first as out-parameters; the return value is 0
// (or a handle, count or non-negative result where stated) on success and -1 on failure with a
// negative number in _CP_errno. _CP_errno is written only on failure and never reset.
//
// Strings crossing the interface are CPSTR blocks flagged VAR (1, owned by the holder) or STATIC
// (2, never freed); a string out-parameter must hold a valid string when the call is made
// (_CP_str_null serves). The caller releases what it made or received with _CP_str_free.
#pragma once
#include <stdint.h>
#include "q4/sdata.h"

extern "C" {

// A run-time string: the sdata_t block (length l, text s). Callers use only the length and text.
typedef sdata_t* CPSTR;

// Error number of the last failing call.
extern int _CP_errno;
// The interface's own static empty string.
extern CPSTR _CP_str_null;

// Strings.
CPSTR _CP_mkstr(const char* c);
void _CP_str_free(CPSTR s);

// Log-on and log-off.
int _CP_logon(CPSTR machine, CPSTR user, CPSTR password, CPSTR account, CPSTR account_password,
              int line, int flags);
void _CP_logoff(void);

// Calls of the SQL engine: conversions, extraction, messages, the level's case tables (null when
// there is none), release of everything the engine holds, and its transaction calls.
int _CP_convert(CPSTR* s, CPSTR from, CPSTR to);
int _CP_extract(CPSTR* out, CPSTR array, int attribute, int value, int subvalue);
int _CP_oconv(CPSTR* out, CPSTR value, CPSTR code);
int _CP_build_msg(CPSTR s);
int _CP_out_msg(void);
unsigned char* _CP_GetUpperTable(void);
unsigned char* _CP_GetCasing(void);
int _CP_release_all(void);
int _CP_trans(int operation, int value, CPSTR text);

// Hooks around the client log-on. They belong to the client API layer (q4_api), which defines
// them: attach and detach do nothing, the redirection of standard output around _CP_logon does
// nothing, and the restore returns the captured log-on message (always none here).
void _CP_ProcessAttach(void);
void _CP_ProcessDetach(void);
void _CP_RedirectStdout(void);
char* _CP_RestoreStdout(void);

}  // extern "C"
