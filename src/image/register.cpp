// The one table of the image's virtual routines, keyed by (function, operation) as the run time sends
// them (routines.h), and the hand-over entries of the ABS stubs; registered with the monitor's
// registry before main in every program that links the image whole, as the product does.
#include "image/image.h"
#include "image/lists.h"
#include "image/routines.h"
#include "image/tcl.h"
#include "image/vr_break.h"
#include "image/vr_common.h"
#include "image/vr_debugterm.h"
#include "image/vr_term.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/upcalls.h"
#include "monitor/gate/vroutine.h"

namespace {

using namespace vr;

// One row per gate code the image answers (monitor/gate/gate_codes.tsv), registered for the code's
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
    {gate::ACCESS_GET, r_access_get},        {gate::ACCESS_SET, r_access_set},
    {gate::FILELOCK_WAIT, r_filelock},       {gate::WRITEX, r_writex},
    {gate::FILELOCK_ROWS, r_filelock_rows},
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
    {gate::SQL_CATALOG, r_sql_catalog},
    {gate::SELECT, r_select},                {gate::SELECT_FETCH, r_select_fetch},
    {gate::SELECT_REST, r_select_rest},      {gate::CLEARSELECT, r_clearselect},
    {gate::SELECT_DISCARD, r_select_discard}, {gate::PASSLIST, r_passlist},
    {gate::TCL, r_tcl},                      {gate::TCL_RESULT, r_tcl_result},
    {gate::EXECUTE, r_execute},              {gate::EXECUTE_RETURNING, r_execute_returning},
    {gate::EXECUTE_CAPTURING, r_execute_capturing}, {gate::EXECUTE_BOTH, r_execute_both},
    {gate::CHAIN, r_chain},                  {gate::TCLREAD, r_tclread},
    {gate::ENTER, r_enter},                  {gate::PROCREAD, r_procread},
    {gate::PROCWRITE, r_procwrite},
    {gate::RT_MESSAGE, r_rt_message},        {gate::MSG_OUTPUT, r_msg_output},
    // terminal
    {gate::PRINT, r_print},                  {gate::PRINT_N, r_print},
    {gate::CRT, r_crt},                      {gate::CRT_N, r_crt},
    {gate::DEBUG_OUT, r_debug_out},          {gate::DEBUG_READ, r_debug_read},
    {gate::BREAK_ASK, r_break_ask},          {gate::BREAK_ROUTINE, r_break_routine},
    {gate::SHOW, r_crt},                     {gate::CRTF, r_crtf},
    {gate::PRINTER, r_printer},              {gate::PRINT_ON, r_print_on},
    {gate::HEADING, r_heading},              {gate::FOOTING, r_footing},
    {gate::PAGE, r_page},                    {gate::PAGE_N, r_page},
    {gate::PROMPT, r_prompt},                {gate::ECHO, r_echo},
    {gate::BREAK_SET, r_setting},            {gate::CAPTURING_SET, r_setting},
    {gate::OUT, r_out},                      {gate::AT_MONITOR, r_at},
    {gate::AT1, r_at},                       {gate::AT3, r_at},
    {gate::INPUT, r_input},                  {gate::INPUT_N, r_input},
    {gate::INPUT_L, r_input},                {gate::INPUT_LN, r_input},
    {gate::INPUT_L_, r_input},               {gate::INPUT_LN_, r_input},
    {gate::INPUT_L_X, r_input},              {gate::INPUT_LN_X, r_input},
    {gate::INPUT_L__X, r_input},             {gate::INPUT_LN__X, r_input},
    {gate::INPUT_X, r_input},                {gate::INPUT_N_X, r_input},
    {gate::IN, r_in},                        {gate::INPUTIF, r_inputif},
    {gate::INPUTERR, r_inputerr},            {gate::INPUTERR_FIELD, r_inputerr},
    {gate::GET, r_get},                      {gate::DATA, r_data},
    {gate::SLEEP, r_sleep},                  {gate::TIMEOUT, r_timeout},
    {gate::SYSTEM, r_system},                {gate::WAKEUP, r_wakeup},
    {gate::DATE, r_date},                    {gate::TIME, r_time},
    {gate::TIMEDATE, r_timedate},
    {gate::SEND, r_send},
    {gate::HUSH, r_hush},                    {gate::HUSH_STATUS, r_hush},
    {gate::AUX, r_aux},                      {gate::SPOOLQ, r_spoolq},
    {gate::INPUTPARITY, r_inputparity},      {gate::TA, r_type_ahead},
    {gate::INPUTCTRL, r_inputctrl},          {gate::INPUTCLEAR, r_inputclear},
    {gate::CLEARDATA, r_cleardata},          {gate::STUFFIB, r_stuffib},
    {gate::FILLCHARS, r_fillchars},          {gate::PRINTCHAR, r_printchar},
    {gate::OUTX, r_outx},
    // tapes
    {gate::TAPE_READT, r_readt},             {gate::TAPE_READT_ERR, r_readt},
    {gate::TAPE_READTX, r_readt},            {gate::TAPE_READTX_ERR, r_readt},
    {gate::TAPE_WRITET, r_writet},           {gate::TAPE_WRITET_ERR, r_writet},
    {gate::TAPE_WRITETX, r_writet},          {gate::TAPE_WRITETX_ERR, r_writet},
    {gate::TAPE_REWIND, r_rewind},           {gate::TAPE_REWIND_ERR, r_rewind},
    {gate::TAPE_WEOF, r_weof},               {gate::TAPE_WEOF_ERR, r_weof},
};

// Hand-over entries of the ABS stubs.
struct entry_row {
    int n;
    vroutine_fn fn;
};
const entry_row kEntries[] = {
    {abs_entry::COLD_START, e_cold_start},
    {abs_entry::PROCESS_START, e_start},
    {abs_entry::LOGON, e_logon},
    {abs_entry::BAD_OPCODE, e_end},
    {abs_entry::ABORT, e_abort},
    {abs_entry::SETTLE_KEPT, e_settle_kept},
};
static_assert(abs_entry::SETTLE_KEPT == kVRoutineSettleKept);

__attribute__((constructor)) void register_at_start() { image_register(); }

}  // namespace

extern "C" int image_register(void) {
    term_definition = read_term_definition;
    mon_up.session_end = vr::txn_session_end;
    term_dev_on_queues();
    int refused = 0;
    for (const routine_row& r : kRoutines)
        refused += vroutine_register(int((r.code >> 8) & 0xFF), int(r.code & 0xFF), r.fn) != 0;
    for (const entry_row& e : kEntries) refused += vroutine_register_entry(e.n, e.fn) != 0;
    return refused;
}
