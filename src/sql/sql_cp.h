// The host-program calls that the SQL engine makes beyond those the interface header declares.
#pragma once
#include "runtime/cp.h"

extern "C" {
CPSTR _CP_mkstrl(const char* s, int n);
int _CP_convert(CPSTR* s, CPSTR from, CPSTR to);
int _CP_extract(CPSTR* out, CPSTR array, int attribute, int value, int subvalue);
int _CP_oconv(CPSTR* out, CPSTR value, CPSTR code);
int _CP_build_msg(CPSTR s);
int _CP_out_msg(void);
unsigned char* _CP_GetUpperTable(void);
unsigned char* _CP_GetCasing(void);
int _CP_release_all(void);
int _CP_trans(int operation, int value, CPSTR text);
}

// Length and text of a run-time string.
#define CPLEN(p) ((p)->l)
#define CPTEXT(p) ((p)->s)
