// The product's start-up: the one place where the libraries of the product are joined through the
// hook tables of the lower ones. The monitor's log-off of an API process and the host's signal
// handler reach the run time; the run time's host functions go into px_bi_sv; the image's log-on
// dialogue completes an accepted log-on through the run time (load the level's main program, start
// it) and lets the run time wipe the stacked answers of a refused one before the monitor logs the
// process off (which returns into _CP_logon, answered 80011 by the slave). BASIC's host-function
// call reaches the host's tables, and through them the bridges' tables (outside-file drivers,
// Python, the VQXS client), which the host reaches only through its upcall record. The SQL entry of
// the run time reaches the SQL engine's statement manager, whose report pages wait for a key only
// on a terminal, and its read loops stop when the process is asked to end. Before any of that, main hands over its argument area (q4_product_args), so that a
// web-services manager or client process can show its names where ps reads them.
#include <vector>

#include "api/api.h"
#include "bridges/drivers/drivers.h"
#include "bridges/python/pybridge.h"
#include "bridges/vqxs/vqxs.h"
#include "bridges/ws/ws.h"
#include "debug/bdb.h"
#include "debug/sdb.h"
#include "image/routines.h"
#include "interp/interp.h"
#include "monitor/upcalls.h"
#include "runtime/compare.h"
#include "runtime/level.h"
#include "q4/mpcb.h"
#include "runtime/logon.h"
#include "sql/exec/exec.h"
#include "sql/stmt/report.h"
#include "sql/stmt/stmt.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace {
// BASIC's host-function call reaches the host's tables, held to the program's own memory.
int64_t basic_host_call(unsigned number, const int64_t* args, int* err) { return px_call_program(number, args, err); }
// The monitor's signal door notes a request to end the process; a running SQL statement stops on it.
int sql_stop_asked() { return (gmpcb.dsp[1] & q4::kD1End) != 0; }
// CATALOG's look at a module: the interpreter's verification, on a copy (it converts a module of the
// other byte order in place).
const char* module_fault(const uint8_t* m, size_t n, char* why, size_t why_n) {
    std::vector<uint8_t> copy(m, m + n);
    objhdr_t* hdr = reinterpret_cast<objhdr_t*>(copy.data());
    int64_t word = -1;
    const int rc = tesk_interp_check_at(hdr, n, nullptr, &word);
    if (rc == vobj_err::OK) return nullptr;
    tesk_interp_fault_text(hdr, rc, word, why, why_n);
    return why;
}
}  // namespace

// The argv strings and the environment strings after them move to the heap here, first in main,
// before anything keeps a pointer into them; the bridges may then rewrite the area.
extern "C" void q4_product_args(int argc, char** argv) { wsArgsRecord(argc, argv); }

extern "C" void q4_product_start(void) {
    rt_host_slots_fill();
    interp_host_slots_fill();
    mon_up.logoff = _P_logoff;
    vm_up.level_handler = _P_level_handler;
    vm_up.lang_tables = _P_lang_tables;
    vm_up.program_look = tesk_interp_look;
    image_logon = image_logon_ops{_CP_logon_accept, _CP_logon_refuse};
    image_register();
    image_module_fault = module_fault;
    interp_host_call = basic_host_call;
    px_up.rp_drivertbl = &rp_drivertbl;
    px_up.py_table = px_bi_py;
    q4py_install();
    px_up.vqxs_table = px_bi_vqxs;
    ws_host_slots_fill();
    sdb_install();
    rt_sql = rt_sql_entry{ExecuteDirect, RemoveStatement};
    StmtLayer()->PagePromptKey = ReportTerminalKey;
    SqlStopAsked = sql_stop_asked;
    bdb_install();
}
