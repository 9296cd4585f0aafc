// Field-level data sets of the host-program interface: a list of item ids and a list of field names
// (dictionary items) read or written in one call. Each field name is looked up once per call in the
// file's dictionary (attribute 2 the attribute number, 8 and 7 the two processing codes); reads
// extract and output-convert the fields of every item, writes input-convert and store them.
//
// Sets built per item in id order, every entry followed by a segment mark: the return set ("0", or
// the read's error number) and the status set ("0" or "-1"). The read's data set holds one segment
// per id (an empty one for an item that could not be read), separated by segment marks.
#pragma once
#include "runtime/cp.h"

extern "C" {

// One field name's entry, cached for one call.
struct ds_field {
    CPSTR name;
    CPSTR attr_no;       // attribute 2 of the dictionary item, "0" without one
    CPSTR code[2];       // [0] attribute 8, [1] attribute 7 of the dictionary item
    CPSTR call[2];       // the call string of an F code: code, value number, item id, item
    int fcode[2];        // the code is an F code
    int set_up;
    int ncodes;          // non-empty codes
    int nsupported;      // of them, those a write can convert back
    int all_supported;
};

// What the set-up of a field needs to turn an A code into an F code, and the user exit that
// evaluates F codes. Writes leave the names empty, so A and F codes cannot be set up for them.
struct ds_proc {
    int handle;          // the converting subroutine's handle, -1 before its first call
    CPSTR subroutine;
    CPSTR file_name;
    CPSTR user_exit;
};

// Field names cached per call; further names get an entry for their field only.
constexpr int DS_CACHE_MAX = 300;
// The attribute number that reads the item's length in bytes.
constexpr int DS_ATTR_LENGTH = 9999;
// The highest attribute number a write stores.
constexpr int DS_ATTR_WRITE_MAX = 9997;

// Error numbers of the data-set calls.
constexpr int DS_E_BAD_REQUEST = -2;
constexpr int DS_E_NOMEM = -4;
constexpr int DS_E_NO_FILE_NAME = -10;
constexpr int DS_E_SUBROUTINE = -567;

// 1 when a write can convert the code back: MD, MR or a date code (D).
int _CP_isProcCodeSupportedForWrites(CPSTR code);
// Examines the entry's two codes once (A codes made F codes by the subroutine, F flags, counts) and
// builds the F codes' call strings for this item: 0, -1 (no file name or user exit), -2 (the
// subroutine failed).
int _CP_setupproccodes(ds_proc* proc, ds_field* field, CPSTR name, CPSTR id, CPSTR item);

// Reads the named fields of every id. The sets are appended to; *data receives the data set.
// Result: that of the last item read (-1 after a failed read), -1 when the call stopped on an error,
// 0 for an empty id list; -1 with _CP_errno -2 when the dictionary handle is -1.
int _CP_readfields(int kind, CPSTR* data, CPSTR* returns, CPSTR* statuses, int dict, int handle,
                   CPSTR file_name, CPSTR ids, int* found, CPSTR names);
// Writes the named fields of every id from the data's segments (one per id, by length: a NUL byte
// is text). An item that is not there is created; an item locked elsewhere or any other failed read
// stops the call with -1; so does a field without a dictionary item (the item's lock is released
// first) and a failed write.
int _CP_writefields(int kind, CPSTR* returns, CPSTR* statuses, int dict, int handle, CPSTR ids, CPSTR data,
                    int* found, CPSTR names);

}  // extern "C"
