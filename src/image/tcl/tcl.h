// The image's command processor: a sentence split into words, its verb looked up in the verb table
// (tcl_verbs.cpp, one plain array) and run, its output written to the process's standard output or
// kept as the captured text of an EXECUTE, and the numbers of the messages it gave kept as the
// returned codes. Shared by the processor's files only.
//
// Contract kept by every verb:
// - It reads its words, writes lines through out and messages through msg; it never writes to a
//   descriptor itself, so the same verb serves TCL and a capturing EXECUTE.
// - A message's text is line n of the machine's message file with its %s replaced in order by the
//   arguments; the line shown is "[n] text" and n with its arguments (value marks between) joins the
//   returned codes (attribute marks between messages).
// - Nothing here throws or jumps; buffers are malloc'd and freed by the processor (no destructors
//   live across a hashed-file call).
#pragma once
#include <cstddef>
#include <ctime>
#include <cstdint>
#include "monitor/gate/gate_codes.h"
#include "q4/file_ref.h"

struct level_start_rec;

namespace tcl {

// A growing byte buffer; nomem once an append failed (what was kept so far stays).
struct buf {
    uint8_t* p;
    size_t n, cap;
    bool nomem;
};
bool append(buf* b, const void* p, size_t n);
void release(buf* b);

// Where a command's output goes.
struct out {
    bool capture;   // into text (each line ended by a newline) instead of standard output
    buf text;       // the captured output, or the line being built for standard output
    buf codes;      // the returned codes
};
// One line of output: into the command's own capture, else into the innermost capture in force (an
// EXECUTE without CAPTURING inside a capturing one), else standard output.
void line(out* o, const char* text, size_t n);
void line(out* o, const char* text);

// The innermost capture in force in the process (an EXECUTE ... CAPTURING, or a client's command,
// which is one), or null. A program's terminal output while one is in force belongs to it, in order
// with the verbs' lines: capture_text appends bytes as the terminal would get them (a CR before a
// line feed dropped); false when no capture is in force.
out* innermost_capture();
bool capture_text(const char* p, size_t n);
// Message n with up to three arguments (null ends them).
void msg(out* o, int n, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr);
// Only the returned code of message n and its arguments, no line: for an answer the command's own
// output already shows in its words.
void code(out* o, int n, const char* const* args, int nargs);
// Line n of the machine's message file as it stands (no arguments put in); empty when the file has
// none.
const char* message_text(int n);
// The line of message n: "[n] " and line n of the message file, its %s replaced in order by the
// arguments (appended to t).
void message_line(buf* t, int n, const char* const* args, int nargs);
// The same with the message's own name in the brackets (an SQL message's "SQL503").
void named_message_line(buf* t, const char* name, int n, const char* const* args, int nargs);
// Writes what is still held for standard output.
void flush(out* o);

// The messages the processor gives: lines of the message file.
namespace m {
enum : int {
    NO_ITEMS = 401,          // No items present.
    VERB_NOT_FOUND = 402,    // Verb not found: %s
    FILE_CREATED = 403,      // File %s created.
    SELECTED = 404,          // %s items selected.
    FILE_DELETED = 405,      // File %s deleted.
    FILE_CLEARED = 406,      // File %s cleared.
    COUNTED = 407,           // %s items counted.
    NO_FILE = 408,           // File %s not found.
    FILE_EXISTS = 409,       // File %s already exists.
    USAGE = 410,             // Usage: %s
    LIST_SAVED = 411,        // List %s saved (%s items).
    NO_LIST = 412,           // List %s not found.
    LIST_DELETED = 413,      // List %s deleted.
    NO_ACTIVE_LIST = 414,    // No active select list.
    LISTED = 415,            // %s items listed.
    SQL_ANSWER = 416,        // SQL statement answered %s.
    SQL_NONE = 417,          // SQL is not available in this machine.
    FILE_FAILED = 418,       // File %s: %s
    BAD_WORD = 419,          // %s: %s not understood.
    LIST_ACTIVE = 420,       // %s items in the active select list.
    NOT_DELETABLE = 421,     // File %s cannot be deleted.
    NO_ATTR = 422,           // Attribute %s not found in the dictionary of %s.
    CATALOGED = 423,         // Program %s cataloged.
    CATALOG_REFUSED = 424,   // %s not cataloged: %s.
    NO_ITEM = 425,           // Item %s not found in %s.
    RT_ERROR = 426,          // Run-time error %s in program %s, line %s.
    RT_OPEN = 427,           // File %s cannot be opened (%s) in program %s.
    RT_BAD_MODULE = 428,     // Program %s is not a valid object module.
    RT_OTHER = 429,          // Run-time message %s (%s) in program %s, line %s.
    PROGRAM_NOT_RUN = 430,   // Program %s cannot run: %s.
    ABORTED_AT = 431,        // Program aborted at line %s.
    FILE_NOT_SHOWN = 432,    // A file variable has no value to show.
    MASK_TOO_WIDE = 433,     // A format mask wider than 32768 characters was not applied.
    TAPE_ATTACHED = 434,     // Tape unit %s attached.
    TAPE_BUSY = 435,         // Tape unit %s is attached to another process.
    NO_TAPE_UNIT = 436,      // No tape unit %s.
    TAPE_NO_BUFFER = 437,    // Tape unit %s: no buffer.
    TAPE_DETACHED = 438,     // Tape unit %s detached.
    NO_TAPE_ATTACHED = 439,  // No tape unit is attached.
};
}

// A sentence split into words: quoted words ("...", '...' or \...\) keep their text without the
// quotes and never count as keywords.
constexpr int kMaxWords = 256;
struct words {
    int n;
    const char* w[kMaxWords];
    size_t len[kMaxWords];
    bool quoted[kMaxWords];
    const char* raw;   // the sentence as given (not NUL-terminated)
    size_t raw_n;
};
// Splits text (held by the caller, NUL-terminated copies in store) into ws; false when the sentence
// has too many words or an unterminated quote.
bool split(char* text, size_t n, words* ws);
// Word i equals the keyword k (letters compared without regard to case; quoted words never match).
bool is(const words* ws, int i, const char* k);

typedef void (*verb_fn)(out* o, const words* ws);
struct verb {
    const char* name;
    verb_fn fn;
};
extern const verb kVerbs[];
extern const size_t kVerbCount;

// Replaces the running command's sentence, as TCLREAD gives it to a program the command starts; the
// command's caller puts its own back when the command ends.
void sentence_is(const char* p, size_t n);

// Runs one sentence; 0 when a verb ran or its message was given.
int run(const char* sentence, size_t n, out* o);

// Runs the cataloged program that the sentence's first word names (an item of the account's master
// dictionary that holds an object module) as the main program of the next program level, the
// sentence its command line; false when the word names no cataloged program (tcl_run.cpp).
bool run_cataloged(out* o, const words* ws);
// The run time's fill of a native entry's start record on the current level (runtime/logon.h).
typedef level_start_rec* (*native_load_fn)(level_start_rec* rec);
// Runs the native entry whose record load fills as the main program of the next program level, the
// command's sentence (TCLREAD) its command line; false, with message PROGRAM_NOT_RUN naming name,
// when the level could not be started (tcl_run.cpp).
bool run_native(out* o, const char* name, native_load_fn load);
// The query's subroutine server (tcl_query.cpp), which runs cataloged subroutines on a program level
// of its own (host slot 46) for whatever asks: a query command's call correlatives, or the
// conversion processor's CALL code. next hands out the next request (the server's cache slot, 255
// for none, the subroutine's name and the value, all kept by the client until its next call) and is
// false when there is none; result takes the value the subroutine left for the request handed out
// last.
struct server_client {
    bool (*next)(server_client* c, int* slot, const char** name, const uint8_t** value, size_t* n);
    void (*result)(server_client* c, const uint8_t* p, size_t n);
    bool done;              // the server asked again after the last request
    server_client* outer;   // the client of a server further out (a subroutine's own command)
};
constexpr int kServerUncached = 255;   // a subroutine the server loads for each request
// Runs the server until the client has no request left; true when it got that far (false: the
// level ended first, an ABORT or a fatal error in a subroutine, whose message the run time gave).
bool run_server(out* o, server_client* c);
// The subroutine that a call code names ("CALL name", or "CALL file name" which names "file name";
// CALL in any case, blanks and tabs around), into sub (room bytes); false for any other text.
bool call_code(const uint8_t* p, size_t n, char* sub, size_t room);

// Called by the end of a level (the disconnect): when a program run_cataloged started is running
// on that level, control goes back to it and this does not return; a program that an ENTER named
// on the level runs next. Returns when neither is the case (or the entered program could not run).
void level_ended(int level);

// ---- file access for the verbs (tcl_files.cpp)
// The file a verb names: words[i] is "DICT" (dictionary section) or the name. The data section
// when dict is false. 0, or the hashed-file result.
int open_file(const char* name, bool dict, file_ref* fr);
// An item's text: vr::read_item (routines/common.h).
// The ids of a file joined by attribute marks, in the file's order; *count of them.
int file_ids(const file_ref* fr, buf* ids, size_t* count);

// The verbs.
void v_create_file(out* o, const words* ws);
void v_delete_file(out* o, const words* ws);
void v_clear_file(out* o, const words* ws);
void v_count(out* o, const words* ws);
void v_list(out* o, const words* ws);
void v_sort(out* o, const words* ws);
void v_who(out* o, const words* ws);
void v_time(out* o, const words* ws);
void v_date(out* o, const words* ws);
void v_sleep(out* o, const words* ws);
void v_sql(out* o, const words* ws);
void v_select(out* o, const words* ws);
void v_sselect(out* o, const words* ws);
void v_save_list(out* o, const words* ws);
void v_get_list(out* o, const words* ws);
void v_delete_list(out* o, const words* ws);
void v_catalog(out* o, const words* ws);
void v_tape_attach(out* o, const words* ws);
void v_tape_detach(out* o, const words* ws);

// ---- the active list (tcl_lists.cpp)
// A SELECT's ids (joined by attribute marks) made the process's active list (none when count is 0);
// 0, or -1 once a message has been given.
int select_made(out* o, const buf* ids, size_t count);
// The active list's ids (joined by attribute marks, into ids) and their count, the list used up;
// false when there is no active list.
bool take_active(buf* ids, size_t* count);
// Lists the commands have made so far; a command that made none ends the active list it found.
unsigned lists_made();
void end_active_list();

// Sleeps for the time a SLEEP takes: seconds, or "HH:MM[:SS]" the time of day to wake at.
void sleep_for(const char* t, size_t n);
// The machine's time: the host's clock moved by the machine's clock offset (what SET-TIME sets and
// BASIC's TIME() and DATE() show).
time_t machine_now();

}  // namespace tcl

// The routines behind the command gate codes (registered in register.cpp).
namespace vr {
int r_tcl(gate::tcl_view v, int count, int op);
int r_tcl_result(gate::tcl_result_view v, int count, int op);
int r_execute(gate::execute_view v, int count, int op);
int r_execute_returning(gate::execute_returning_view v, int count, int op);
int r_execute_capturing(gate::execute_capturing_view v, int count, int op);
int r_execute_both(gate::execute_both_view v, int count, int op);
int r_chain(gate::chain_view v, int count, int op);
int r_tclread(gate::tclread_view v, int count, int op);
// ENTER (tcl_run.cpp): the program-name string itself.
int r_enter(gate::enter_view v, int count, int op);
// PROCREAD and PROCWRITE: the primary input buffer of the procedure that started the program.
int r_procread(gate::procread_view v, int count, int op);
int r_procwrite(gate::procwrite_view v, int count, int op);
// The run time's messages (routines/rtmsg.cpp): message, argument, line, &string, &program name.
int r_rt_message(gate::rt_message_view v, int count, int op);
// A program's pending message (routines/rtmsg.cpp): &message, its parts separated by attribute marks.
int r_msg_output(gate::msg_output_view v, int count, int op);
// The SQL engine's messages, named "SQL" and three digits: their texts are the message file's lines
// from kSqlFirstLine on, one for each number of kSqlMessages in that order (a new message takes the
// line after the last).
constexpr int kSqlFirstLine = 440;
extern const int kSqlMessages[];
extern const size_t kSqlMessageCount;
// The message file's line of a pending message's name "SQLnnn", or 0 when the name is none or the
// number has no text.
int sql_message_line(const char* name);
}  // namespace vr
