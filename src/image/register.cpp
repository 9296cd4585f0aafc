// The one table of the image's virtual routines, keyed by (function, operation) as the run time sends
// them (routines.h), and the hand-over entries of the ABS stubs; registered with the monitor's
// registry before main in every program that links the image whole, as the product does.
#include "image/image.h"
#include "image/lists.h"
#include "image/routines.h"
#include "image/tcl.h"
#include "image/vr_common.h"
#include "monitor/gate_codes.h"

namespace {

using namespace vr;

// One row per gate code the image answers (monitor/gate_codes.tsv), registered for the code's
// function and operation.
struct routine_row {
    uint32_t code;
    vroutine_fn fn;
};
const routine_row kRoutines[] = {
    {gate::DISCONNECT_LOGOFF, r_disconnect}, {gate::DISCONNECT_LEVEL, r_disconnect},
    {gate::OPEN, r_open},                    {gate::OPEN_HOLDER, r_close},
    {gate::CLOSE, r_close},                  {gate::CLOSE_HOLDER, r_close},
    {gate::READ, r_read},                    {gate::READU, r_readu},
    {gate::READU_STATUS, r_readu},           {gate::READV, r_readv},
    {gate::READVU, r_readvu},                {gate::READVU_STATUS, r_readvu},
    {gate::WRITE, r_write},                  {gate::WRITE_ONERR, r_write},
    {gate::WRITE_KIND3, r_write},            {gate::WRITEU, r_writeu},
    {gate::WRITEU_ONERR, r_writeu},          {gate::WRITEV, r_writev},
    {gate::WRITEV_ONERR, r_writev},          {gate::WRITEVU, r_writevu},
    {gate::WRITEVU_ONERR, r_writevu},        {gate::DELETE, r_delete},
    {gate::DELETE_ONERR, r_delete},          {gate::CLEARFILE, r_clearfile},
    {gate::CLEARFILE_ONERR, r_clearfile},    {gate::RELEASE, r_release},
    {gate::RELEASE_ALL, r_release_all},      {gate::LOCK_ELSE, r_lock},
    {gate::LOCK, r_lock},                    {gate::UNLOCK, r_lock},
    {gate::UNLOCK_ALL, r_unlock_all},        {gate::FILELOCK, r_filelock},
    {gate::FILEUNLOCK, r_fileunlock},        {gate::GROUP_HOLD, r_group_hold},
    {gate::GROUP_HOLD_LOCK, r_group_hold},      {gate::GROUP_HOLD_STATUS, r_group_hold},
    {gate::GROUP_RELEASE, r_group_release},  {gate::FRAME_ATTACH, r_frame_attach},
    {gate::TRANS, r_trans},                  {gate::LEVEL_SETTINGS, r_settings},
    {gate::FILELOCK_WAIT, r_filelock},       {gate::WRITEX, r_writex},
    {gate::ROOT, r_root},                    {gate::KEY_POS, r_key},
    {gate::KEY_NOPOS, r_key},
    {gate::ICONV, r_iconv},                  {gate::OCONV, r_oconv},
    {gate::ITEM_CONV, r_item_conv},
    {gate::UCLOSE, r_uclose},                {gate::UCREATE, r_ucreate},
    {gate::UDELETE, r_udelete},              {gate::UERROR, r_uerror},
    {gate::UEXECUTE, r_uexecute},            {gate::ULOCK, r_ulock},
    {gate::ULSEEK, r_ulseek},                {gate::UMESSAGE_LINE, r_umessage_line},
    {gate::UMESSAGE_PROC, r_umessage_proc},  {gate::UOPEN, r_uopen},
    {gate::UREAD, r_uread},                  {gate::UREADLINE, r_ureadline},
    {gate::USYSTEM, r_usystem},              {gate::UWRITE, r_uwrite},
    {gate::UWAITFOR, r_uwaitfor},
    {gate::LOAD, r_load},
    {gate::SELECT, r_select},                {gate::SELECT_FETCH, r_select_fetch},
    {gate::SELECT_REST, r_select_rest},      {gate::CLEARSELECT, r_clearselect},
    {gate::SELECT_DISCARD, r_select_discard}, {gate::PASSLIST, r_passlist},
    {gate::TCL, r_tcl},                      {gate::TCL_RESULT, r_tcl_result},
    {gate::EXECUTE, r_execute},              {gate::EXECUTE_RETURNING, r_execute_returning},
    {gate::EXECUTE_CAPTURING, r_execute_capturing}, {gate::EXECUTE_BOTH, r_execute_both},
    {gate::CHAIN, r_chain},                  {gate::TCLREAD, r_tclread},
};

// Hand-over entries of the ABS stubs.
struct entry_row {
    int n;
    vroutine_fn fn;
};
const entry_row kEntries[] = {
    {abs_entry::COLD_START, e_start},
    {abs_entry::PROCESS_START, e_start},
    {abs_entry::LOGON, e_logon},
    {abs_entry::BAD_OPCODE, e_end},
    {abs_entry::ABORT, e_end},
};

__attribute__((constructor)) void register_at_start() { image_register(); }

}  // namespace

extern "C" int image_register(void) {
    int refused = 0;
    for (const routine_row& r : kRoutines)
        refused += vroutine_register(int((r.code >> 8) & 0xFF), int(r.code & 0xFF), r.fn) != 0;
    for (const entry_row& e : kEntries) refused += vroutine_register_entry(e.n, e.fn) != 0;
    return refused;
}
