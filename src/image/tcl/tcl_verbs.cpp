// The verb table of the command processor: one row per verb, the verb's name as a sentence begins
// with it (letters compared without regard to case) and the function that runs it. A verb of
// another file joins with one row here and its function declared in image/tcl/tcl.h.
#include "image/tcl/tcl.h"

namespace tcl {

const verb kVerbs[] = {
    {"CREATE-FILE", v_create_file},
    {"DELETE-FILE", v_delete_file},
    {"CLEAR-FILE", v_clear_file},
    {"COUNT", v_count},
    {"LIST", v_list},
    {"SORT", v_sort},
    {"SELECT", v_select},
    {"SSELECT", v_sselect},
    {"SAVE-LIST", v_save_list},
    {"GET-LIST", v_get_list},
    {"DELETE-LIST", v_delete_list},
    {"CATALOG", v_catalog},
    {"SQL", v_sql},
    {"WHO", v_who},
    {"TIME", v_time},
    {"DATE", v_date},
    {"SLEEP", v_sleep},
    {"T-ATT", v_tape_attach},
    {"T-DET", v_tape_detach},
};
const size_t kVerbCount = sizeof kVerbs / sizeof kVerbs[0];

}  // namespace tcl
