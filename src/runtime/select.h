// Select lists of the run time: the list string a variable holds (a control block, q4/selctl.h,
// then the ids delivered so far), the statements that make and read it, and the process-wide count
// of variables that share one list of the store.
//
// Contract: a list the store holds is fetched in batches through the gate (SELECT_FETCH) by the
// holders of its string; when several variables hold copies of one list, a node of px_extsellist
// counts them, and only the last holder tells the store that the list is gone. The routines that
// descriptors reach through the value model (_P_select_d, _P_clearselect, _P_get_str_lst) are
// declared in runtime/value.h.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/file_ref.h"
#include "q4/sdata.h"
#include "q4/selctl.h"

extern "C" {

// One node per store list held by more than one variable.
struct px_extsel_t {
    int32_t count;      // variables holding the list
    int32_t listno;     // the store's number of the list (the key)
    px_extsel_t* next;
};
extern px_extsel_t* px_extsellist;

// SELECT of a file (a zero reference: the default list) into the string at *list; a bad file is
// fatal run-time error 12. Returns 0.
int _P_select(file_ref* fr, sdata_t** list, int flags);
// A list of the ids in the string ids (joined by attribute marks) into *dest.
void _build_select(sdata_t* ids, sdata_t** dest);
// A copy of the list of d into *dest, counted as one more holder of a list the store holds.
void _copy_select(descr_t* d, sdata_t** dest);
// The next id of the list at *list into *id (vpos, when given, receives its value position): 1, or 0
// at the end of the list. flags go to the fetch of the next batch.
int _P_readnext(sdata_t** id, sdata_t** list, int64_t* vpos, int flags);
// READNEXT on a variable: an unassigned one first becomes an empty list (the default list); at the
// end the variable becomes unassigned. 1 or 0; 0 at once for a variable holding something else.
int _P_readnext_d_(sdata_t** id, descr_t* d, int64_t* vpos, int flags);
// 1 when d's list string holds every id of its list (the rest fetched), 0 when d holds no list.
int _P_get_sel(descr_t* d);
// The default list into the string at *list (clear: the list there is ended first); an empty list
// when the store refuses.
void _P_rtnlist(sdata_t** list, int clear);
// Hands list (a list string when n is 16, else a string of ids) to the next command as its default
// list; a TMP list is freed.
void _P_passlist(sdata_t* list, int n);

// The list statements on a variable, as the extended function dispatcher numbers them (21, 24, 25):
// CLEARSELECT of d (a variable with no text clears the default list; d becomes unassigned);
// PASSLIST of what d holds; RTNLIST: d receives the default list (a list it held is ended first)
// and becomes a list variable.
void _P_clearselect_var(descr_t* d);
void _P_passlist_var(descr_t* d);
void _P_rtnlist_var(descr_t* d);

// The holder counts: one more holder of listno; one fewer (1 when none remain and the node is gone,
// 0 while holders remain, -1 when listno has no node); whether listno has exactly one holder left.
void _add_selectlist(int listno);
int _dec_selectlist(int listno);
int _islast_selectlist(int listno);

}  // extern "C"
