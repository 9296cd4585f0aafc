// The one table of the image's virtual routines, keyed by (function, operation) as the run time sends
// them (routines.h), and the hand-over entries of the ABS stubs; registered with the monitor's
// registry before main in every program that links the image whole, as the product does.
#include "image/image.h"
#include "image/lists.h"
#include "image/routines.h"
#include "image/tcl/tcl.h"
#include "image/routines/break.h"
#include "image/routines/common.h"
#include "image/routines/debugterm.h"
#include "image/routines/term.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/upcalls.h"
#include "monitor/gate/vroutine.h"

namespace {

using namespace vr;
using gate::receiver;

// One row per gate code the image answers (monitor/gate/gate_codes.tsv), registered for the code's
// function and operation. A row is the code's typed receiver: it is formed only for a routine that
// takes the code's own view (monitor/gate/gate_calls.h), so no routine reads another code's operands.
const gate::receiver_row kRoutines[] = {
    receiver<gate::DISCONNECT_LOGOFF, r_disconnect_logoff>,
    receiver<gate::DISCONNECT_LEVEL, r_disconnect_level>,
    receiver<gate::OPEN, r_open>,
    receiver<gate::OPEN_HOLDER, r_open_holder>,
    receiver<gate::CLOSE, r_close>,
    receiver<gate::CLOSE_HOLDER, r_close>,
    receiver<gate::READ, r_read>,
    receiver<gate::READU, r_readu>,
    receiver<gate::READU_STATUS, r_readu>,
    receiver<gate::READV, r_readv>,
    receiver<gate::READVU, r_readvu>,
    receiver<gate::READVU_STATUS, r_readvu>,
    receiver<gate::WRITE, r_write>,
    receiver<gate::WRITE_ONERR, r_write>,
    receiver<gate::WRITE_KIND3, r_write>,
    receiver<gate::WRITEU, r_writeu>,
    receiver<gate::WRITEU_ONERR, r_writeu>,
    receiver<gate::WRITEV, r_writev>,
    receiver<gate::WRITEV_ONERR, r_writev>,
    receiver<gate::WRITEVU, r_writevu>,
    receiver<gate::WRITEVU_ONERR, r_writevu>,
    receiver<gate::DELETE, r_delete>,
    receiver<gate::DELETE_ONERR, r_delete>,
    receiver<gate::CLEARFILE, r_clearfile>,
    receiver<gate::CLEARFILE_ONERR, r_clearfile>,
    receiver<gate::RELEASE, r_release>,
    receiver<gate::RELEASE_ALL, r_release_all>,
    receiver<gate::ITEM_HELD, r_item_held>,
    receiver<gate::LOCK_ELSE, r_lock>,
    receiver<gate::LOCK, r_lock>,
    receiver<gate::UNLOCK, r_lock>,
    receiver<gate::UNLOCK_ALL, r_unlock_all>,
    receiver<gate::FILELOCK, r_filelock>,
    receiver<gate::FILEUNLOCK, r_fileunlock>,
    receiver<gate::GROUP_HOLD, r_group_hold>,
    receiver<gate::GROUP_HOLD_LOCK, r_group_hold>,
    receiver<gate::GROUP_HOLD_STATUS, r_group_hold>,
    receiver<gate::GROUP_RELEASE, r_group_release>,
    receiver<gate::FRAME_ATTACH, r_frame_attach>,
    receiver<gate::TRANS, r_trans>,
    receiver<gate::LEVEL_SETTINGS, r_settings>,
    receiver<gate::ACCESS_GET, r_access_get>,
    receiver<gate::QP_WAIT, r_qp_wait>,
    receiver<gate::QP_RESULT, r_qp_result>,
    receiver<gate::ACCESS_SET, r_access_set>,
    receiver<gate::FILELOCK_WAIT, r_filelock>,
    receiver<gate::WRITEX, r_writex>,
    receiver<gate::FILELOCK_ROWS, r_filelock_rows>,
    receiver<gate::ROOT, r_root>,
    receiver<gate::KEY_POS, r_key>,
    receiver<gate::KEY_NOPOS, r_key>,
    receiver<gate::ICONV, r_iconv>,
    receiver<gate::OCONV, r_oconv>,
    receiver<gate::ITEM_CONV, r_item_conv>,
    receiver<gate::UCLOSE, r_uclose>,
    receiver<gate::UCREATE, r_ucreate>,
    receiver<gate::UDELETE, r_udelete>,
    receiver<gate::UERROR, r_uerror>,
    receiver<gate::UEXECUTE, r_uexecute>,
    receiver<gate::ULOCK, r_ulock>,
    receiver<gate::ULSEEK, r_ulseek>,
    receiver<gate::UMESSAGE_LINE, r_umessage_line>,
    receiver<gate::UMESSAGE_PROC, r_umessage_proc>,
    receiver<gate::UOPEN, r_uopen>,
    receiver<gate::UREAD, r_uread>,
    receiver<gate::UREADLINE, r_ureadline>,
    receiver<gate::USYSTEM, r_usystem>,
    receiver<gate::UWRITE, r_uwrite>,
    receiver<gate::UWAITFOR, r_uwaitfor>,
    receiver<gate::LOAD, r_load>,
    receiver<gate::SQL_CATALOG, r_sql_catalog>,
    receiver<gate::SELECT, r_select>,
    receiver<gate::SELECT_FETCH, r_select_fetch>,
    receiver<gate::SELECT_REST, r_select_rest>,
    receiver<gate::CLEARSELECT, r_clearselect>,
    receiver<gate::SELECT_DISCARD, r_select_discard>,
    receiver<gate::PASSLIST, r_passlist>,
    receiver<gate::TCL, r_tcl>,
    receiver<gate::TCL_RESULT, r_tcl_result>,
    receiver<gate::EXECUTE, r_execute>,
    receiver<gate::EXECUTE_RETURNING, r_execute_returning>,
    receiver<gate::EXECUTE_CAPTURING, r_execute_capturing>,
    receiver<gate::EXECUTE_BOTH, r_execute_both>,
    receiver<gate::CHAIN, r_chain>,
    receiver<gate::TCLREAD, r_tclread>,
    receiver<gate::ENTER, r_enter>,
    receiver<gate::PROCREAD, r_procread>,
    receiver<gate::PROCWRITE, r_procwrite>,
    receiver<gate::RT_MESSAGE, r_rt_message>,
    receiver<gate::MSG_OUTPUT, r_msg_output>,
    // terminal
    receiver<gate::PRINT, r_print>,
    receiver<gate::PRINT_N, r_print>,
    receiver<gate::CRT, r_crt>,
    receiver<gate::CRT_N, r_crt>,
    receiver<gate::DEBUG_OUT, r_debug_out>,
    receiver<gate::DEBUG_READ, r_debug_read>,
    receiver<gate::BREAK_ASK, r_break_ask>,
    receiver<gate::BREAK_ROUTINE, r_break_routine>,
    receiver<gate::SHOW, r_crt>,
    receiver<gate::CRTF, r_crtf>,
    receiver<gate::PRINTER, r_printer>,
    receiver<gate::PRINT_ON, r_print_on>,
    receiver<gate::HEADING, r_heading>,
    receiver<gate::FOOTING, r_footing>,
    receiver<gate::PAGE, r_page>,
    receiver<gate::PAGE_N, r_page_n>,
    receiver<gate::PROMPT, r_prompt>,
    receiver<gate::ECHO, r_echo>,
    receiver<gate::BREAK_SET, r_setting>,
    receiver<gate::CAPTURING_SET, r_setting>,
    receiver<gate::OUT, r_out>,
    receiver<gate::AT_MONITOR, r_at_monitor>,
    receiver<gate::AT1, r_at1>,
    receiver<gate::AT3, r_at3>,
    receiver<gate::INPUT, r_input>,
    receiver<gate::INPUT_N, r_input>,
    receiver<gate::INPUT_L, r_input_l>,
    receiver<gate::INPUT_LN, r_input_l>,
    receiver<gate::INPUT_L_, r_input_l>,
    receiver<gate::INPUT_LN_, r_input_l>,
    receiver<gate::INPUT_L_X, r_input_l_x>,
    receiver<gate::INPUT_LN_X, r_input_l_x>,
    receiver<gate::INPUT_L__X, r_input_l_x>,
    receiver<gate::INPUT_LN__X, r_input_l_x>,
    receiver<gate::INPUT_X, r_input_x>,
    receiver<gate::INPUT_N_X, r_input_x>,
    receiver<gate::IN, r_in>,
    receiver<gate::INPUTIF, r_inputif>,
    receiver<gate::INPUTERR, r_inputerr>,
    receiver<gate::INPUTERR_FIELD, r_inputerr>,
    receiver<gate::GET, r_get>,
    receiver<gate::DATA, r_data>,
    receiver<gate::SLEEP, r_sleep>,
    receiver<gate::TIMEOUT, r_timeout>,
    receiver<gate::SYSTEM, r_system>,
    receiver<gate::WAKEUP, r_wakeup>,
    receiver<gate::DATE, r_date>,
    receiver<gate::TIME, r_time>,
    receiver<gate::TIMEDATE, r_timedate>,
    receiver<gate::SEND, r_send>,
    receiver<gate::HUSH, r_hush>,
    receiver<gate::HUSH_STATUS, r_hush_status>,
    receiver<gate::AUX, r_aux>,
    receiver<gate::SPOOLQ, r_spoolq>,
    receiver<gate::INPUTPARITY, r_inputparity>,
    receiver<gate::TA, r_type_ahead>,
    receiver<gate::INPUTCTRL, r_inputctrl>,
    receiver<gate::INPUTCLEAR, r_inputclear>,
    receiver<gate::CLEARDATA, r_cleardata>,
    receiver<gate::STUFFIB, r_stuffib>,
    receiver<gate::FILLCHARS, r_fillchars>,
    receiver<gate::PRINTCHAR, r_printchar>,
    receiver<gate::OUTX, r_outx>,
    // tapes
    receiver<gate::TAPE_READT, r_readt>,
    receiver<gate::TAPE_READT_ERR, r_readt>,
    receiver<gate::TAPE_READTX, r_readt>,
    receiver<gate::TAPE_READTX_ERR, r_readt>,
    receiver<gate::TAPE_WRITET, r_writet>,
    receiver<gate::TAPE_WRITET_ERR, r_writet>,
    receiver<gate::TAPE_WRITETX, r_writet>,
    receiver<gate::TAPE_WRITETX_ERR, r_writet>,
    receiver<gate::TAPE_REWIND, r_rewind>,
    receiver<gate::TAPE_REWIND_ERR, r_rewind>,
    receiver<gate::TAPE_WEOF, r_weof>,
    receiver<gate::TAPE_WEOF_ERR, r_weof>,
};

// Hand-over entries of the ABS stubs.
struct entry_row {
    // The entry's own number, one of the abs_entry constants. It is handed to the registry whole,
    // unlike a gate code, which is split into function and operation before it is registered.
    int n;
    // Stored as a plain vroutine_fn: these rows do not pass through the receiver template, so the
    // match of a routine with its code's operand view, which the compiler enforces for kRoutines,
    // is not made here.
    vroutine_fn fn;
};
// Each row carries its own number, so the order of the rows does not decide which entry a routine
// gets. The registration loop walks the whole array, so a further entry needs only a row here and
// no count to update.
const entry_row kEntries[] = {
    {abs_entry::COLD_START, e_cold_start},
    {abs_entry::PROCESS_START, e_start},
    {abs_entry::LOGON, e_logon},
    {abs_entry::BAD_OPCODE, e_end},
    {abs_entry::ABORT, e_abort},
    {abs_entry::SETTLE_KEPT, e_settle_kept},
};
// The same entry number exists under two constants, and the table above registers e_settle_kept
// under the abs_entry one. If either were renumbered alone, code using the other would ask for an
// entry where this routine is not registered; the assertion turns that into a build error.
static_assert(abs_entry::SETTLE_KEPT == kVRoutineSettleKept);

// The constructor attribute makes the loader run this before main, without any caller naming it.
// That is why the image must be linked whole: from a static library the linker takes only the
// objects something refers to. C++ sets no order between this and the dynamic initialisers of
// other source files, so nothing reached from here may rely on theirs having run. The count of
// refusals is dropped here; a program that wants it calls image_register itself.
__attribute__((constructor)) void register_at_start() { image_register(); }

}  // namespace

// Sets the hooks first, then walks both tables and adds up the refusals. A refused row does not
// stop the walk, so the rows after it are still offered to the registry. The function runs once
// before main and again whenever a test calls it, so each step added here must bear being
// repeated.
extern "C" int image_register(void) {
    // Hooks are plain pointer assignments, so a second run stores the same value again. Anything
    // that had put another function here in the meantime loses it at that call.
    term_definition = read_term_definition;
    // The monitor reaches the image's end-of-session work for transactions through this pointer in
    // its table of upcalls, so it needs no direct call into the image.
    mon_up.session_end = vr::txn_session_end;
    // Runs on each call of image_register, not just the first, and before any routine is offered
    // to the registry.
    term_dev_on_queues();
    // One counter serves both tables, so the result tells how many rows were refused but not
    // which, nor from which table.
    int refused = 0;
    // A gate code packs the function in bits 8 to 15 and the operation in bits 0 to 7: a code of
    // 0x0512 would be registered as function 5, operation 18. Higher bits are masked off, so two
    // codes that differ only there would claim the same pair. The comparison binds tighter than
    // +=, so a refused row adds exactly 1 whatever non-zero value the registry returns, and a
    // negative result cannot cancel a positive one.
    for (const gate::receiver_row& r : kRoutines)
        refused += vroutine_register(int((r.code >> 8) & 0xFF), int(r.code & 0xFF), r.fn) != 0;
    // Entries go to a registry call of their own, keyed by the single number, and are counted by
    // the same rule: any non-zero result adds 1.
    for (const entry_row& e : kEntries) refused += vroutine_register_entry(e.n, e.fn) != 0;
    // Zero means that every row of both tables was accepted. Two refused routines and one refused
    // entry give 3, with the remaining rows registered all the same.
    return refused;
}
