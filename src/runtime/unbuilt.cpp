// UNBUILT: services of the run time whose real code is not written yet. Each stand-in does the least
// its callers rely on, so that programs that do not use the service run as they will with it, and
// those that do fail cleanly. Landing a real service means deleting its stand-in here.
//
// The host-program interface calls that are not built yet are in unbuilt_cp.cpp: a test replaces
// that interface as a whole with a fake, which must not meet these.
#include "runtime/level.h"
#include "runtime/value.h"

extern "C" {

// ---- select lists: none exist yet ------------------------------------------------------------

// The target gets its own copy of the text of the source's list (the ids), without a list behind it.
int _P_select_d(descr_t* from, sdata_t** list, int flags) {
    (void)flags;
    sdata_t* text = (from->f & df::SEL) && from->p ? from->p : _str_null;
    sdata_t* old = *list;
    *list = _copy_sdata(text);
    if (!((*list)->f & sd::STATIC)) (*list)->f |= sd::VAR;
    if (old) str_free(&old);
    return 0;
}

// No list has a holder count to drop; the caller frees the list's string itself.
void _P_clearselect(descr_t* d, int release) {
    (void)d;
    (void)release;
}

// No ids are left to read.
sdata_t* _P_get_str_lst(descr_t* d) {
    (void)d;
    return _str_null;
}

}  // extern "C"
