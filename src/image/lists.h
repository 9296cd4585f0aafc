// The image's select-list store: the lists of ids that a process selects, reads with READNEXT and
// hands to the next command. It lives in the process's own memory (a list belongs to the process
// that made it) and ends with the session; named lists are kept as items of the account's LISTS
// file, the ids joined by attribute marks.
//
// Lists are named by number:
// - 0 (lst::DEFAULT) is the default, or active, list: the one a SELECT command leaves, that
//   READNEXT of an unassigned variable or of list 0 takes, and that PASSLIST hands to the next command;
// - 1 .. lst::NUMBERED are the process's numbered lists, for commands that name one;
// - numbers above lst::NUMBERED are handed out by the store for the lists that the run time's
//   variables hold (the `listno` of their control block, q4/selctl.h); nothing else uses them.
// A list is a sequence of ids with a read position; taking ids (fetch) moves the position, and a list
// whose every id was taken no longer exists. Making a list under a number replaces what was there.
//
// Use from the command processor (SELECT, SSELECT, SAVE-LIST, GET-LIST, DELETE-LIST), inside a
// routine of a booted machine:
//     file_ref fr;                                 // from vr::open_named
//     int n = lst::select_file(lst::DEFAULT, &fr, lst::BY_ID);   // n ids, or a negative code
//     lst::select_ids(lst::DEFAULT, ids, len);     // a list of ids the command chose (WITH, BY ...)
//     lst::save(name, lst::DEFAULT);  lst::get(name, lst::DEFAULT);  lst::remove(name);
//     lst::count(lst::DEFAULT);                    // ids not read yet, or LST_NO_LIST
// Results: a count or 0 on success; a negative hf_rc (hfile.h) from the hashed files, or one of
// lst_rc below. Nothing here throws or jumps; the store's memory is plain malloc.
//
// The run time reaches the same store through the gate codes of the select statements (routines
// r_select .. r_passlist below, registered in register.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include "image/store/hfile.h"
#include "monitor/gate/gate_codes.h"
#include "q4/file_ref.h"

enum lst_rc {
    LST_BAD_NUMBER = -60,  // a list number outside 0 .. lst::NUMBERED where one of those is asked for
    LST_NO_LIST = -61,     // no list under the number (never made, cleared, or read to its end)
    LST_NO_FILE = -62,     // the account has no LISTS file
    LST_NOT_FOUND = -63,   // no saved list of that name
    LST_NOMEM = HF_NOMEM,
};

namespace lst {
constexpr int DEFAULT = 0;
constexpr int NUMBERED = 10;
enum order { AS_STORED = 0, BY_ID = 1 };     // group order of the file, or ascending by id bytes
// Ids handed to a variable per fetch, at most (one id more): BATCH_BYTES, or an eighth of a long
// list up to BATCH_MAX, since each fetch is a gate call (batch_bytes).
constexpr size_t BATCH_BYTES = 16000;
constexpr size_t BATCH_MAX = 256000;
constexpr size_t BATCHES_OF_A_LONG_LIST = 8;

// A list of every id of the file (its data section as the reference names it), in the given order,
// under number n (0 .. NUMBERED). The number of ids.
int select_file(int n, const file_ref* fr, int order);
// A list of the given ids (joined by attribute marks; a final mark is dropped; empty text, empty list)
// under n (0 .. NUMBERED). The number of ids.
int select_ids(int n, const uint8_t* ids, size_t len);
// Ids of list n not taken yet; LST_NO_LIST when there is none.
int count(int n);
// The bytes a fetch of list n hands to a variable, at most.
size_t batch_bytes(int n);
// Takes up to max_bytes of ids (at least one whole id) from list n, joined by attribute marks, into
// *out (malloc'd, hf_text_free); the number taken, or LST_NO_LIST when nothing is left (the list is
// then gone). max_bytes 0 takes every id left.
int fetch(int n, size_t max_bytes, hf_text* out);
// The same in two steps, for a caller that copies the ids straight where they go: peek shows the
// batch fetch would take (*p valid until the store next changes; the count, or LST_NO_LIST, which
// ends an emptied list), advance takes it (the count and length peek gave).
int peek(int n, size_t max_bytes, const uint8_t** p, size_t* len);
void advance(int n, int taken, size_t len);
// Ends list n; 0, or LST_NO_LIST when there was none.
int clear(int n);
// Makes a copy of the ids not taken yet of list `from` under `to` (any number); the count.
int copy(int from, int to);
// Moves list `from` (with its position) to number `to`, which it replaces; `from` no longer exists.
int move(int from, int to);
// A new number above NUMBERED for a run-time list; 0 when none is free.
int new_number();
// Ends every list of the process (the end of the session).
void drop_all();

// Named lists in the account's LISTS file. save writes the ids not read yet of list n (the list is
// not changed); get makes list n from the saved ids (the count); remove deletes the saved list.
int save(const uint8_t* name, size_t n_name, int n);
int get(const uint8_t* name, size_t n_name, int n);
int remove(const uint8_t* name, size_t n_name);
}  // namespace lst

namespace vr {
// The routines behind the select statements' gate codes (operands as the run time passes them):
// SELECT (file_ref or a zero one for the default list, &list string, flags), the fetch of the next
// batch (&list string, &value position, flags), the rest of a list (&copy of the control block),
// CLEARSELECT (&list string, or 0 for the default list), the discard of a variable's list (&list
// string) and PASSLIST (the list string, 16 when it holds a control block).
int r_select(gate::select_view v, int count, int op);
int r_select_fetch(gate::select_fetch_view v, int count, int op);
int r_select_rest(gate::select_rest_view v, int count, int op);
int r_clearselect(gate::clearselect_view v, int count, int op);
int r_select_discard(gate::select_discard_view v, int count, int op);
int r_passlist(gate::passlist_view v, int count, int op);
}  // namespace vr
