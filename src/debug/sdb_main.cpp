// The system debugger's entry, its command loop and its hook rows in the monitor. The debugger is
// entered only when the machine's configuration allows it ("debugger on"): it can read and change
// any memory of the process, run shell commands and end processes, so a machine that did not ask
// for it refuses every entry (the break key, a halt, service 51, the debug flag of a line), and
// every entry and refusal is written to the error log.
//
// The state of an open debugger is the process's own (sdb::S); the process's switch
// (gmpcb.sdb_switch) is lowered by 2 while the debugger is open, which keeps the break key from
// entering it again, and the partner word (gmpcb.sdb_partner) is non-zero while it is open.
#include <cstring>
#include <unistd.h>
#include "debug/sdb.h"
#include "debug/sdb_local.h"
#include "monitor/mon.h"
#include "monitor/abort.h"
#include "monitor/sdb_door.h"
#include "monitor/upcalls.h"
#include "q4/errlog_rec.h"
#include "q4/pinfo.h"
#include "vmhost/vmhost.h"

using namespace sdb;

namespace {

struct entry_kind {
    const char* message;
    char prompt;
};
constexpr entry_kind kEntries[] = {
    {"<BRK>", 'B'}, {"<VLK>", 'V'}, {"<HLT>", 'H'}, {"<TLP>", 'T'}, {"<TRC>", 'C'}, {"<BPT>", 'I'},
};
constexpr int kReasonHalt = 2, kReasonWatch = 4, kReasonBreak = 5;
constexpr uint64_t kOpenMark = 1;   // partner word while the debugger is open
constexpr int8_t kWatchRequest = 2;  // service 51: 2 adds or removes a data watch, -2 lists them

void log_entry(int code, int reason) {
    const int32_t data[2] = {reason, int32_t(getpid())};
    logperr(code, sizeof data, data);
}

void show_entry(int reason) {
    const entry_kind& k = kEntries[reason];
    if (reason != kReasonBreak) { crlf(); crlf(); }
    out(k.message);
    S.prompt = k.prompt;
    if (reason == kReasonWatch) prtra(S.watch_addr);
}

void open_state(int reason) {
    S.open = true;
    S.reason = reason;
    S.fmt = 'x';
    S.window = 0;
    S.exam = own_pib();
    if (!S.dsel[0]) std::memcpy(S.dsel, "f3f6f24a\r", 10);
    gmpcb.sdb_switch = uint8_t(int8_t(gmpcb.sdb_switch) - 2);
    gmpcb.sdb_partner = kOpenMark;
}

// Runs one command line; false when the command left the debugger.
bool run_command() {
    const char c = cur();
    if (c == '.' || (c >= '0' && c <= '9')) { cmd_frame(); return true; }
    skip();
    switch (c) {
        case 'b': cmd_break(); return true;
        case 'd': cmd_dump(); return true;
        case 'D': cmd_pause(); return true;
        case 'e': cmd_switch(); return true;
        case 'f': cmd_flush(); return true;
        case 'g':
            if (cur() == 'l') { skip(); cmd_glocks(); return true; }
            return !cmd_go();
        case 'h': cmd_hash(true); return true;
        case 'H': cmd_hash(false); return true;
        case 'i': cmd_ilocks(); return true;
        case 'k': cmd_kill(); return true;
        case 'l': cmd_links(); return true;
        case 'm': cmd_mem(); return true;
        case 'p': cmd_pib(); return true;
        case 'q': return !cmd_quit();
        case 'r': cmd_reg_frame(); return true;
        case 's': cmd_sems(); return true;
        case 'S': cmd_scan(); return true;
        case 't': cmd_watch(); return true;
        case 'v': return !cmd_handover();
        case 'x': cmd_regs(); return true;
        case 'y': cmd_bypass(); return true;
        case '!': cmd_shell(); return true;
        case '?': cmd_help(); return true;
        default: cmd_err(); return true;
    }
}

void command_loop() {
    for (;;) {
        getcmd();
        if (S.len == 0) continue;
        if (!run_command()) return;
    }
}

}  // namespace

namespace sdb {

void cleanup() {
    gmpcb.sdb_switch = uint8_t(int8_t(gmpcb.sdb_switch) + 2);
    gmpcb.sdb_partner = 0;
    S.open = false;
}

}  // namespace sdb

extern "C" int sdb_allowed(void) { return (pinfo.flags & OPT_DEBUGGER) != 0; }

extern "C" void sdb_enter(int reason) {
    if (reason < 0 || reason > kReasonBreak) reason = 0;
    if (!sdb_allowed()) {
        log_entry(q4::kLogDebugRefused, reason);
        return;
    }
    if (gmpcb.ftty[1] < 0 || !gmpcb.mcb) return;
    log_entry(q4::kLogDebugEntry, reason);
    show_entry(reason);
    // An entry while the debugger is open (a watch or a breakpoint met by a command) goes on with
    // the open state.
    const bool nested = S.open && int8_t(gmpcb.sdb_switch) < 0 && gmpcb.sdb_partner;
    if (!nested) open_state(reason);
    S.reason = reason;
    if (reason == kReasonHalt || reason == kReasonBreak) {
        out_c(' ');
        hex(gmpcb.halt_code, 2);
        cmd_regs();
    } else {
        crlf();
        out("Type g<CR> to continue");
    }
    command_loop();
    if (!nested) cleanup();
}

namespace {

void hook_enter(int reason) { sdb_enter(reason); }
void hook_chktrc() { chktrc(); }
int hook_chkbp(const uint64_t* regs) { return chkbp(regs); }
void hook_dumpcore() {
    if (!sdb_allowed()) return;
    S.echo_sections = false;
    if (!S.dsel[0]) std::memcpy(S.dsel, "f3f6f24a\r", 10);
    // Nothing more to do when the file exists already or cannot be made: the error log has the record.
    (void)sdb_write_core(S.dsel);
}

// Service 51: the signed byte at the second half of PCB::acc_lo: 0 enter, 1 switch on, -1 switch
// off, 2/-2 watches.
void mbug(vregs* r) {
    const PCB* pc = reinterpret_cast<const PCB*>(gmpcb.reg[0].addr & ~uint64_t(0xFFF));
    const int8_t arg = int8_t(reinterpret_cast<const uint8_t*>(pc)[0x0E]);
    switch (arg) {
        case 0: sdb_enter(gmpcb.sdb_reason); break;
        case 1:
            if (sdb_allowed()) gmpcb.sdb_switch = 1;
            else log_entry(q4::kLogDebugRefused, 0);
            break;
        case -1: gmpcb.sdb_switch = 0; break;
        case kWatchRequest:
        case -kWatchRequest:
            // A watch stops the process in the debugger when it fires: only where it may be entered.
            if (sdb_allowed()) virtrc(sdb_door::operand(r), arg);
            else log_entry(q4::kLogDebugRefused, kReasonWatch);
            break;
        default:
            // A request the debugger does not know is the virtual code's fault.
            mon::err7(r);
    }
}

}  // namespace

extern "C" void sdb_install(void) {
    mon_up.sdb_enter = hook_enter;
    mon_up.sdb_chktrc = hook_chktrc;
    mon_up.sdb_chkbp = hook_chkbp;
    mon_up.sdb_dumpcore = hook_dumpcore;
    mon_up.sdb_mbug = mbug;
}
