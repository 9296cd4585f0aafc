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

// The interface's static "0"; the string that the run time's routines give for no value.
extern CPSTR _CP_str0;

// ---- strings, numbers, handles, environment (cp_core.cpp) --------------------------------------
CPSTR _CP_str_alloc(int n);
CPSTR _CP_str_realloc(CPSTR s, int n);
CPSTR _CP_mkstrl(const char* c, int n);
CPSTR _CP_str_copy(CPSTR s);
int _CP_cat(CPSTR* out, CPSTR a, CPSTR b);
CPSTR _CP_is_(int n);
CPSTR _CP_rs_(double x);
double _CP_sr_(CPSTR s);
int _CP_si_(CPSTR s);
void _CP_precision(int n);

// CP handles: an index into the parallel tables CPfd (three words: a file_ref, or a state word of
// -1 index root, -2 loaded subroutine, -3 select list; 0 free) and CPfdP (two pointers).
struct cp_fd_entry {
    int32_t w0, w1, state;
};
struct cp_fdp_entry {
    void* p0;
    void* p1;
};
extern cp_fd_entry* CPfd;
extern cp_fdp_entry* CPfdP;
extern int32_t CPmaxfd;
constexpr int32_t CP_FD_FREE = 0, CP_FD_ROOT = -1, CP_FD_SUB = -2, CP_FD_SELECT = -3;
int _CP_new_fd(void);
int _CP_free_fd(int* handle);

extern int32_t _CP_environ, _CP_brk, _CP_interrupt;
int _CP_tesk_env(void);
int _CP_unix_env(void);
int _CP_reset_env(void);
int _CP_tesk_break(void);
int _CP_unix_break(void);
int _CP_set_interrupt(int n);
int _CP_level(void);
int _CP_trans_level(void);
int _CP_trans_update(void);

// Terminal output, date and time, SORT (through the monitor).
int _CP_print(CPSTR s);
int _CP_print_n(CPSTR s);
int _CP_crt(CPSTR s);
int _CP_crt_n(CPSTR s);
int _CP_crtf(void);
int _CP_print_on(int n);
int _CP_printer(int n);
int _CP_echo(int n);
int _CP_out(int n);
int _CP_break(int n);
int _CP_date(int* out);
int _CP_time(int* out);
int _CP_timedate(CPSTR* out);
int _CP_sort(CPSTR* out, CPSTR array);

// ---- wrappers over the run time's string and dynamic-array routines (cp_wrap.cpp) ----------------
int _CP_alpha(int* out, CPSTR s);
int _CP_compare(int* out, CPSTR a, CPSTR b);
int _CP_count(int* out, CPSTR s, CPSTR sub);
int _CP_dcount(int* out, CPSTR s, CPSTR delimiter);
int _CP_index(int* out, CPSTR s, CPSTR sub, int n);
int _CP_num(int* out, CPSTR s);
int _CP_locate(int* found, CPSTR value, CPSTR array, int attr, int valno, int start, int* position,
               CPSTR sequence);
int _CP_col1(int* out);
int _CP_col2(int* out);
int _CP_delete(CPSTR* out, CPSTR array, int attr, int value, int subvalue);
int _CP_field(CPSTR* out, CPSTR s, CPSTR delimiter, int occurrence);
int _CP_field_store(CPSTR* s, CPSTR text, CPSTR delimiter, int start, int count);
int _CP_iconv(CPSTR* out, CPSTR value, CPSTR code);
int _CP_item_conv(CPSTR* out, CPSTR a, CPSTR b, CPSTR c);
int _CP_insert(CPSTR* out, CPSTR array, int attr, int value, int subvalue, CPSTR text);
int _CP_replace(CPSTR* out, CPSTR array, int attr, int value, int subvalue, CPSTR text);
int _CP_occurs(CPSTR* out, CPSTR array, int n);
int _CP_soundex(CPSTR* out, CPSTR s, int type);
int _CP_ovly_subs(CPSTR* s, CPSTR text, int start, int length);
int _CP_substr(CPSTR* out, CPSTR s, int start, int length);
int _CP_trim(CPSTR* out, CPSTR s);

// ---- files, item locks, index roots, transactions (cp_files.cpp) --------------------------------
// Read and write kinds: 1 plain, 2 taking or keeping the item lock, 3 the locking read that reports
// through *found whether another process held the item (0 then, with _CP_errno -5).
// A failing item call leaves the monitor's result in _CP_errno (runtime/files.h, fres: -2 not found,
// -5 locked ...), or the run time's own number for an item that is not there:
constexpr int CP_ERR_NO_ITEM = -22;
int _CP_open(int* handle, CPSTR section, CPSTR name);
int _CP_close(int handle);
int _CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* found);
int _CP_readv(int kind, CPSTR* value, int handle, CPSTR id, int attr, int* found);
int _CP_write(int kind, CPSTR item, int handle, CPSTR id);
int _CP_writev(int kind, CPSTR value, int handle, CPSTR id, int attr);
int _CP_delete_item(int handle, CPSTR id);
int _CP_clearfile(int handle);
int _CP_replace_bridge(int handle, CPSTR item, CPSTR id);
int _CP_release(int handle, CPSTR id);
// 1 when the process holds the item's lock already (taken at any of its program levels, or its open
// transaction's, for the item or the whole file), else 0; -1 with _CP_errno for a bad handle.
int _CP_item_held(int handle, CPSTR id);
int _CP_lock(int kind, int n);
int _CP_unlock(int n);
int _CP_unlock_all(void);
int _CP_filelock(int handle);
int _CP_fileunlock(int handle);
// Inside a transaction, the file's lock in place of its items' locks, for the rest of the
// transaction, without waiting: 0 granted; -1 refused (_CP_errno -5 while another process holds any
// lock of the file, an item's or the file's; another negative number outside a transaction). Once
// granted, no other process locks, writes or deletes an item of the file until the transaction
// ends, so an item read after the grant is current; this process's reads and writes of the file
// take no item lock (the ones it took before stay to the end, as the lock itself).
int _CP_lockfile_rows(int handle);
// A whole-file read without a select list: the live items of primary group `group` (from 0) of the
// data level, copied out while the group is held, as records of the id's length (4 bytes,
// little-endian), the id, the body's length and the body. An item kept in frames of its own has the
// body length CP_GROUP_UNREAD and no body: the caller reads it with _CP_read. *groups receives the
// file's number of primary groups; an open transaction's own changes are in them. -1 with
// CP_ERR_NOT_DIRECT when the group cannot be read so (not a hashed file, a group that does not fit the
// layout): the caller then reads the rest by a select list, skipping the ids of the groups it has
// read (_CP_groupof).
int _CP_readgroup(int handle, int group, CPSTR* items, int* groups);
// The live items of primary group `group` as _CP_readgroup would give them, counted where the group
// lies, under the same hold, without copying: 0 with *items, or -1 with CP_ERR_NOT_DIRECT when
// _CP_readgroup would refuse the group. *groups as there.
int _CP_countgroup(int handle, int group, long* items, int* groups);
// _CP_countgroup's count of up to n groups from `group` on, one group after the other, each under
// one hold that also ends the hold of the group before (one call of the monitor per group): 0 with
// *items the live items of the *counted groups counted, which stop before the first group
// _CP_readgroup would refuse (0 counted when it is the first) or at the file's last group; -1 with
// -8 for a bad handle. *groups as there.
int _CP_countgroups(int handle, int group, int n, long* items, int* counted, int* groups);
// _CP_countgroup's count of the group, and under the same hold the first of its live items copied
// into *first as _CP_readgroup's record of it (empty for a group without one; the block *first
// holds is filled again). -1 with CP_ERR_NOT_DIRECT, *first empty, where _CP_readgroup would refuse.
int _CP_countgroup_first(int handle, int group, CPSTR* first, long* items, int* groups);
// The primary group (from 0) that id hashes to in the file.
int _CP_groupof(int handle, CPSTR id);
// 1 when two handles name one hashed file (the same primary frame of group 0), whether opened once
// or twice; 0 otherwise, or when either handle is free or names no file of directly read groups.
int _CP_same_file(int a, int b);
// The machine's name generation (MCB::name_generation) in *generation: 0, or -1 outside a booted
// machine. While it stands, every file name opens what it opened when the number was read last; a
// change of what a name may open (a file made or deleted, a D-pointer written, replaced or deleted, a
// file cleared, a log-on) moves it on.
int _CP_name_generation(uint64_t* generation);
constexpr uint32_t CP_GROUP_UNREAD = 0xFFFFFFFFu;
constexpr int CP_ERR_NOT_DIRECT = -37;
int _CP_root(CPSTR file, CPSTR index, int* handle);
int _CP_key(CPSTR operation, int root, CPSTR* key, CPSTR* id, int* position);

// ---- select lists (cp_select.cpp) ---------------------------------------------------------------
// A list handle variable that holds no list handle (-1) gets a new one, whose list is the default
// list until a SELECT fills it. _CP_select: file -1 selects the default list; a file handle not in
// use gives -8. _CP_readnext: -1 with _CP_errno -36 at the end of the list (the next call reads the
// default list). _CP_clearselect: -36 for a handle that is no list handle; the handle is freed.
int _CP_select(int file, int* list, int flags);
int _CP_readnext(CPSTR* id, int* list, int* vpos, int flags);
int _CP_clearselect(int list);
// ---- commands and SYSTEM questions (cp_commands.cpp) ---------------------------------------------
// EXECUTE of a sentence. kind 1 fills *returning (the returned codes), 2 *capturing (the captured
// output), 3 both, any other neither; the variables named must hold valid strings.
int _CP_execute(int kind, CPSTR command, CPSTR* capturing, CPSTR* returning);
// SYSTEM(n, m): 33 empties *out in place, 36 gives "4", 37 the last _CP_set_interrupt number; the
// monitor answers every other n.
int _CP_system(CPSTR* out, int n, int m);
// DATA: s stacked as input for the next command; SLEEP: s the time as BASIC's SLEEP takes it
// (seconds, or a time of day). The monitor's result, or -1 with _CP_errno.
int _CP_data(CPSTR s);
int _CP_sleep(CPSTR s);

// Hooks around the client log-on. They belong to the client API layer (q4_api), which defines
// them: attach and detach do nothing, the redirection of standard output around _CP_logon does
// nothing, and the restore returns the captured log-on message (always none here).
void _CP_ProcessAttach(void);
void _CP_ProcessDetach(void);
void _CP_RedirectStdout(void);
char* _CP_RestoreStdout(void);

// Releases an index-root handle (cp_roots.cpp): 0; -1, _CP_errno untouched, for a handle that is
// not one.
int _CP_clearroot(int root);
// ---- cataloged subroutines (cp_calls.cpp) --------------------------------------------------------
// A subroutine handle for the program name (loaded on the level once; a handle that is one already is
// kept): 0, or -1 with _CP_errno CP_ERR_NOT_LOADED.
int _CP_load(int* handle, CPSTR name);
// Calls the subroutine with count string arguments (addresses of the caller's variables, which get
// the arguments' values after the call): 0, or -1 with _CP_errno CP_ERR_ARG_COUNT for a count outside
// 0..CP_CALL_MAX_ARGS (nothing loaded) or other than the loaded module's own (nothing called), or
// CP_ERR_NOT_LOADED: no such subroutine, a main program (not run), or a subroutine that ended with
// a fatal run-time error (its message given; the arguments keep their values before the call, and
// the caller's level and session go on).
int _CP_call(int* handle, CPSTR name, int count, ...);
// The same with the argument addresses in an array.
int _CP_callv(int* handle, CPSTR name, int count, CPSTR* const* args);
// Whether the last call that failed had run the subroutine and ended it before its RETURN (1, with
// *code the end's code: a fatal run-time error's number above 0, CP_CALL_ABORTED for ABORT,
// CP_CALL_FAULT for a fault (a signal such as SIGSEGV, or no memory left: the level's wrap-up after
// the fatal report), 0 for STOP, END or a break), or failed without running it (0, *code 0).
int _CP_call_ended(int* code);
constexpr int CP_CALL_ABORTED = -2;
constexpr int CP_CALL_FAULT = -1;
constexpr int CP_CALL_MAX_ARGS = 16;

// ---- the SQL catalog program (cp_sqlcat.cpp) ------------------------------------------------------
// Hands a change of the SQL catalog (the table's names and the change rows, sql/sqlcatalog.h) to the
// image's catalog program, which answers a message number (empty or 0: done) and its argument into
// the two variables: 0 when the program ran, -1 (nothing changed) when the machine has none.
int _CP_sql_catalog(CPSTR table, CPSTR args, CPSTR* err, CPSTR* err_arg);
// Nonzero while the SQL engine opens the catalog itself (its opens of "SQL,TABLES," and the roots
// over it): the image follows the catalog's files only then or inside its catalog program. No client
// or program reaches the catalog otherwise (an open of it fails like one of an unknown file).
extern int __sql_catalog;
constexpr int CP_ERR_ARG_COUNT = -34;
constexpr int CP_ERR_NOT_LOADED = -35;
}  // extern "C"
