// The statement manager: every SQL text enters the engine here. It keeps the prepared texts of the
// process (one parser instance per procedure name, names compared without regard to case), sets up
// the engine's per-text state (flags, user and account, the SQL catalog, a one-time transaction
// probe), has the text parsed and translated, prints the syntax-error report, runs the statements
// one by one, commits or rolls back, and prints the completion or error message.
//
// Contract: ExecuteDirect and RunDirect return 0 or the message number; a statement that fails
// while running is rolled back with every earlier statement of its text; a commit that fails is a
// failure (message 70), never a completion. One text is prepared and run at a time (no threads).
#pragma once

#include "sql/stmt/cursor.h"
#include "sql/parse/sqltree.h"
#include "sql/stmt/stmt_run.h"
#include "sql/stmt/stmt_state.h"

// Flags word of the SQL command (the masked bit is kept: non-zero means set).
enum {
    FLAG_SILENCE = 0x1, FLAG_NO_PAGING = 0x2, FLAG_NO_HEADING = 0x4, FLAG_NO_OPTIMIZE = 0x8, FLAG_CASING_ON = 0x10,
    FLAG_CASING = 0x20, FLAG_PHYSICAL = 0x40, FLAG_NULL_AS_EMPTY = 0x80, FLAG_PRECISION = 0x700,
    FLAG_PRECISION_SHIFT = 8, FLAG_PRINTER_ON = 0x800,
};

// Messages of the manager.
enum {
    MSG_TRANS_PROBE = 25,      // the one-time transaction probe could not start a transaction
    MSG_COMMIT_FAILED = 70,    // the commit of a text failed
    MSG_REPORT_STOPPED = 116,  // the user stopped the report at a page prompt (silent)
    MSG_REWRITE_FAILED = 98,   // the rewrite program did not run
    MSG_BAD_BLOB = 26,         // a blob parameter or stream the statement cannot take
};


// The most blob entries a statement's blob stream may hold.
enum { MAX_BLOBS = 25 };

int ExecuteDirect(const char* SQLStatement, int Flags, const char* ProcName);
int PrepareDirect(const char* SQLStatement, long Flags, const char* ProcName, const char* BlobStream,
                  long lStreamLength, int bDisableExtFetch);
int PrepareStatement(const char* SQLStatement, long Flags, const char* ProcName, const char* BlobStream,
                     long lStreamLength, int bDisableExtFetch);
int RunDirect(const char* ProcName);
int ExecuteStatement(const char* ProcName);
void RemoveStatement(const char* ProcName);
int CreateEnvironment(int caller, long Flags);
void GetFlags(long Flags);
TParserInstance* AllocateStatement(const char* ProcName);
TParserInstance* LocateStatement(const char* ProcName);
void RemoveInstance(TParserInstance* inst);
int KillParserInstanceList(void);
// Puts the blob stream's entries into the parse tree's blob parameters; 0, or message 26 for a
// stream of more than MAX_BLOBS entries or a parameter naming an entry that does not exist.
int AttachBlobsToNodes(TParserInstance* inst, const char* BlobStream, long BlobLength);
// The syntax-error report of an instance (caret under the error point, attribute, value, position).
void PrintSyntaxError(const TParserInstance* inst);
// Where the error point lies in the command's lines: attribute, value and zero-based position.
void SyntaxErrorPlace(const char* text, int p, int* attribute, int* value, int* position);
