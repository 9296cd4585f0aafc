// The run time of BASIC's file statements (OPEN, CLOSE, READ, WRITE, DELETE, CLEARFILE, RELEASE,
// LOCK, ROOT, KEY ...) and the direct item reads from the shared buffer pool. Each statement routine
// is a thin wrapper around one gate entry: it passes the operands in a fixed order (strings by the
// address of the caller's pointer, files by the address of their file_ref), frees its TMP string
// operands after the monitor returned, and gives 1 (THEN) for a result >= 0, 0 (ELSE) otherwise;
// the few results a statement cannot survive become fatal run-time errors.
#pragma once
#include <cstdint>
#include "monitor/gate/gate_codes.h"
#include "q4/descr.h"
#include "q4/file_ref.h"
#include "q4/gate_results.h"
#include "q4/sdata.h"

// Monitor results the statements act on: fres:: (q4/gate_results.h).

// The query processor's working values that ACCESS(n) reads and sets, by number: the kind of value
// ACCESS(n) receives (NONE: the number is not one), and whether ACCESS(n) = value hands the value
// over as a number rather than as a string.
enum class qp_item { NONE, FILE, STRING, NUMBER };
qp_item qp_kind(int n);
bool qp_set_number(int n);

// What a direct lookup (_P_retix_) found: the item, with the address of its first body byte, or why
// not (absent, locked by another process, or a group or item the monitor must read).
enum class retix_code : uint8_t { FOUND, NOT_FOUND, LOCKED, MONITOR };
struct retix_result {
    retix_code code;
    uint8_t* body;   // FOUND: the item's first body byte; null otherwise
};

extern "C" {

// Transaction state: non-zero while a boundary is open (the level + 1 that opened it), and set once
// the open transaction has written (reads then bypass the direct path).
extern int32_t __tbon;
extern int32_t __tbcache;

int _P_open(file_ref* fr, sdata_t* dict, sdata_t* name, int flag);
int _P_open_d(descr_t* d, sdata_t* dict, sdata_t* name, int flag);
int _P_close(file_ref* fr);
int _P_read(gate::code<gate::read_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int64_t* found);
int _P_readv(gate::code<gate::readv_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int attr, int64_t* found);
int _P_write(gate::code<gate::write_view> code, sdata_t* item, file_ref* fr, sdata_t* id);
int _P_writev(gate::code<gate::writev_view> code, sdata_t* value, file_ref* fr, sdata_t* id, int attr);
int _P_delete_item(gate::code<gate::delete_view> code, file_ref* fr, sdata_t* id);
int _P_clearfile(file_ref* fr);
int _P_replace(file_ref* fr, sdata_t* item, sdata_t* id);
int _P_release(file_ref* fr, sdata_t* id);
int _P_release_all(void);
int _P_lock(gate::code<gate::lock_view> code, int n);
int _P_unlock(int n);
int _P_unlock_all(void);
int _P_root(sdata_t* file, sdata_t* index, int64_t* root);
int _P_key(sdata_t* op, int root, sdata_t** key, sdata_t** id, int64_t* pos);

// The statements that reach the monitor through the extended-function numbers: FILELOCK (report 1:
// the form with a LOCKED result, which answers 1 when the monitor refused the lock, else 0; report
// 0: the form that waits, answering 0), FILEUNLOCK, CLEARFILE under ON ERROR and WRITEX. The last
// two mark an open transaction as updated.
int _P_filelock(file_ref* fr, int report);
int _P_fileunlock(file_ref* fr);
int _P_clearfile_onerr(file_ref* fr);
int _P_writex(void);

// A transaction boundary: the monitor's answer above 0 is success (1), and only then the run time's
// transaction state follows the operation (_P_trans_state); a TMP text is consumed.
int _P_trans(int operation, int value, sdata_t* text);
// The state change of a successful boundary: 1 opens one at this level, 2 and 3 close it, 0 and 4
// set both words to value; other operations change nothing.
void _P_trans_state(int operation, int value);

// The query processor's items for the subroutine it calls: ACCESS(n) into a variable, by the kind
// of item n (a file, a string or an integer); ACCESS(n) = value. An item number that is not offered
// ends the program with run-time error 200, a negative monitor answer with its magnitude.
int _P_access_(descr_t* d, int n);
int _P_access(int n, sdata_t* value);

// ROOT's monitor call without the fatal errors: the monitor's result (also stored through root),
// for callers that report a missing file themselves (the host-program interface).
int _P_root_call(sdata_t* file, sdata_t* index, int64_t* root);

// Direct reads (fall back to the monitor's READ with the same code when the group does not fit).
int _P_tesk_read_(gate::code<gate::read_view> code, sdata_t** target, file_ref* fr, sdata_t* id);
int _P_tesk_readv_(gate::code<gate::readv_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int attr);
// The lookup: what it found (retix_result); for an item found, also its end position and the last
// data byte of the frame that holds the body start. The group stays held for the caller, which
// releases it.
retix_result _P_retix_(int mode, uint8_t** end, uint8_t** frame_end, file_ref* fr, sdata_t* id);
// The live items of one primary group (from 0) copied out while the group is held, as the records
// of _CP_readgroup, into *out (a VAR block, or the empty string); a block *out holds on entry is the
// caller's given over: filled again when it has room, else freed. 0 when the file or the group cannot
// be read so (the caller reads by the monitor then), 1 when done.
int _P_read_group_(file_ref* fr, uint32_t group, sdata_t** out);
// The primary group (from 0) that an id hashes to.
uint32_t _P_group_of_(const file_ref* fr, const sdata_t* id);
// Brings frame fid into the pool and moves the two scan pointers and the frame end onto it, each
// keeping its distance from the old frame's end; returns the frame's address. The frame left may be
// let go: nothing may point into it after.
uint8_t* _P_ffault(uint8_t** p1, uint8_t** p2, uint8_t** frame_end, uint32_t fid);

}  // extern "C"
