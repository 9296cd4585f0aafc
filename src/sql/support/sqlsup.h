// SQL engine support library: allocation wrappers, the error protocol and its recovery point,
// messages, case-insensitive comparisons, C-string and field helpers, run-time string helpers and
// the transaction calls made at statement boundaries.
#pragma once
#include <csetjmp>
#include <cstddef>

#include "sql/support/sql_cp.h"

// Message numbers the engine raises or sets.
enum {
    MSG_DUPLICATE_COLUMN = 13,  // a column name given twice in one table definition
    MSG_BAD_COLUMN_TYPE = 21,   // a column type whose length, precision or scale is impossible
    MSG_DATETIME_VALUE = 25,   // impossible date or time field, null CONVERT input
    MSG_SYNTAX = 26,           // syntax error
    MSG_ESQLC_TWO_STMTS = 33,  // a second statement in ESQLC mode
    MSG_NOT_IMPLEMENTED = 98,  // a construct or type this system does not implement
    MSG_INTERNAL = 99,         // a tree the translator cannot handle
    MSG_NO_MEMORY = 100,
    MSG_CANNOT_OPEN = 101,
    MSG_UNKNOWN_TYPE = 107,
    MSG_BAD_ARG_FOR_OP = 108,
    MSG_NOT_A_NUMBER = 109,
    MSG_CANNOT_CONVERT = 113,
    MSG_TOO_MANY_DIGITS = 122,  // a number with more significant digits than a number column keeps
    MSG_NO_DATE_IO = 116,
};

// The silent end of a statement the process was asked to stop (as a report stopped by its user).
enum { MSG_STOPPED = 116 };

// Whether the process was asked to end (SIGTERM, the machine's kill, its client gone): filled by the
// product's start-up, null elsewhere. The executor asks it at every step of a read loop, the
// translator at every query level and the planner at every table it weighs, so that a long
// statement ends (message 116: silent, rolled back) instead of running or planning on.
extern int (*SqlStopAsked)(void);
int StopRequested(void);

extern int errorc;
extern char* argerr;
// Set while a tree runs under ErrorRecoveryPoint (EnterRuntime): sql_leave's proof that the point
// is live, read nowhere else.
extern int RunTimeActive;
extern jmp_buf ErrorRecoveryPoint;
extern int returnc;
extern int argreturn;
extern int trans_lvl;
extern int trans_acc;

void* MALLOC(size_t size);
void* CALLOC(size_t count, size_t size);
void* REALLOC(void* p, size_t size);
char* STRDUP(const char* s);

// The error protocol. sql_fail records a message in errorc (argerr cleared) and returns: its caller
// hands the failure back, up to one that knows whether a tree runs. sql_raise records it and
// sql_leave then releases every record lock and leaves for the statement's recovery point
// ErrorRecoveryPoint, whose message is the one recorded (errorc and argerr as they stand): only
// while a tree runs (EnterRuntime set the point), so only the executor calls them. Code both the
// translator and the executor reach (the allocation wrappers, typed conversions, dates, the file
// layer) fails; the executor's dispatcher (TreeRuntime) leaves when a step returns with a message.
void sql_fail(int message);
[[noreturn]] void sql_raise(int message);
[[noreturn]] void sql_leave(void);
void do_err(int msgnum, const char* arg);
void error_msg(void);
// The engine's diagnostics that are no message to the user (bytes a scanner could not place): to
// the standard error stream, never to the standard output, which is the client's reply pipe.
void sql_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cmd_complete_msg(void);
// The completion message's argument for a statement whose completion names something rather than
// counting rows (a copy is kept until the next completion is printed; null drops it).
void SetCompletionText(const char* text);

int cistrcmp(const char* s1, const char* s2);
int vcistrcmp(const char* s1, const char* s2);
void ConvertStringToUpperCase(const char* input, char* output);
char* BlockToString(const char* source, size_t size);
// A decimal number's text (an optional sign, digits, an optional point and digits) in one form, so
// that values equal as numbers are stored and looked up alike (1 and 01, 5 and 5.0, -0 and 0): no
// sign but a minus, no leading zeros, no trailing zeros after the point. A new text.
char* CanonicalNumber(const char* text);
char* ConcatStrings(char* s1, char* s2);
char* StringOfChars(char ch, int len);
char* StringToPart(char* s, int pos, int len);
void ReplaceString(char** s1, int left, int len, const char* s2);
char* LongToString(long n);
char* DoubleToString(double x);
// The text of x when it is a whole number of at most 15 digits other than 0, which DoubleToString
// writes as its digits (an optional minus, no leading zero): in buf, of WHOLE_NUMBER_ROOM bytes at
// least; null for any other x (a null number among them).
enum { WHOLE_NUMBER_ROOM = 24 };
const char* WholeNumberText(double x, char* buf);
int ExtractNextToDelim(const char** target, int* targetLen, const char* source, int* pos, char delimiter,
                       int* found);
int ExtractFields(const char** target, int* targetLen, const char* source, int FieldIndex, int FieldCount,
                  char delimiter);
int ExtractField(const char** target, int* targetLen, const char* source, int FieldIndex, char delimiter);
int Replace(char** S, const int* Counters, const char* Delimiters, int LevelsNumber, const char* ToIns);

void _CP_str_full_free(CPSTR* s);
int GetIntegerFromCPSTR(CPSTR s, int* value);
char* ExtractCharFromCP(CPSTR CPItem, int AttrNumber);

void _pSQL_start_trans(void);
void _pSQL_release_trans(void);
int _pSQL_commit(void);
int _pSQL_rollback(void);
// Whether the open transaction was begun by an outer program level (whose own commit or rollback
// ends it): its level plus one is at most the current level.
int _pSQL_outer_trans(void);
