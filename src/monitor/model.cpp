// The initial image of the process's monitor control block (dispatch tables, register constants)
// and the import table of the virtual code; the block itself is in pcb_state.cpp.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include "monitor/abort.h"
#include "monitor/clock.h"
#include "monitor/gate/gate.h"
#include "monitor/gate/vroutine.h"
#include "monitor/dcd.h"
#include "monitor/instr/tables.h"
#include "monitor/mon.h"
#include "monitor/pxcall.h"
#include "monitor/queue/queue.h"
#include "monitor/sysctl.h"
#include "monitor/tape/tape.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

extern "C" {
// Entry i holds the routine behind hook stub i. mon_set_branch fills the entries from the front,
// and mon_init does not clear them although it rebuilds the branch table.
mon_routine mon_hooks[16];

// Stubs of core.S.
#define Q4_STUB(n) void v_##n(void);
Q4_STUB(err7) Q4_STUB(vattach) Q4_STUB(b_m) Q4_STUB(b_d) Q4_STUB(bsl_l) Q4_STUB(bsl_m) Q4_STUB(bsl_d)
Q4_STUB(rtn) Q4_STUB(be_rsl) Q4_STUB(bu_rsl) Q4_STUB(set_table) Q4_STUB(bste_i) Q4_STUB(bste)
Q4_STUB(bstu_i) Q4_STUB(bstu) Q4_STUB(fake_wt) Q4_STUB(rdlink) Q4_STUB(wtlink) Q4_STUB(decrypt)
Q4_STUB(mcal_c) Q4_STUB(mcal_uex) Q4_STUB(rd_oids) Q4_STUB(wrt_oid1) Q4_STUB(wrt_oid2) Q4_STUB(illegal_dev)
Q4_STUB(get_time) Q4_STUB(set_time) Q4_STUB(get_line) Q4_STUB(get_pcb) Q4_STUB(get_pid) Q4_STUB(sleep50) Q4_STUB(vsleep)
Q4_STUB(set_pcb) Q4_STUB(pib_stat) Q4_STUB(pib_and) Q4_STUB(pib_or) Q4_STUB(ta_cancel) Q4_STUB(ic_count) Q4_STUB(send_rr)
Q4_STUB(read_r) Q4_STUB(write_r) Q4_STUB(buff_write_r) Q4_STUB(power_down)
#undef Q4_STUB
void mon_hook0(void); void mon_hook1(void); void mon_hook2(void); void mon_hook3(void);
void mon_hook4(void); void mon_hook5(void); void mon_hook6(void); void mon_hook7(void);
void mon_hook8(void); void mon_hook9(void); void mon_hook10(void); void mon_hook11(void);
void mon_hook12(void); void mon_hook13(void); void mon_hook14(void); void mon_hook15(void);

void r_err7(vregs*); void r_illegal_dev(vregs*); void r_cp_extern(vregs*); void r_cp_resume(vregs*);
void r_noop(vregs*); void r_qckdown(vregs*); void r_power_down(vregs*);
void r_set_clock(vregs*); void r_mcpu(vregs*); void r_system_id(vregs*); void r_ux_sysid(vregs*);
void r_ux_fork(vregs*); void r_ux_timeout(vregs*);
void r_px_builtin(vregs*); void r_px_builtinx(vregs*); void r_px_cterm(vregs*);
void r_memr(vregs*);
void r_lock_bropc(vregs*);
void r_buf_info(vregs*); void r_flush_mem(vregs*); void r_usystem_sv(vregs*); void r_mdisc(vregs*); void r_setnumfmt(vregs*);
// The delimiter moves and scans: stubs of branch slots kScanFirst onwards, in slot order (core.S).
extern const uint64_t mon_scan_stubs[72];
// The instructions with a slot each: rows of (slot, stub), up to mon_instr_rows_end (core.S).
extern const uint64_t mon_instr_rows[][2];
// The loop in init_tables runs up to this end mark, so the number of rows is settled in core.S and
// is not repeated here.
extern const uint64_t mon_instr_rows_end[][2];
}

namespace mon {
// The C routines by service number. gmpcb.service holds one common stub in all its slots, so what
// tells the services apart is this table.
mon_routine g_service[q4::kServiceSlots];
mon_routine g_devcall[16];
}

namespace {
uint64_t a(void (*f)(void)) { return reinterpret_cast<uint64_t>(f); }
// The order matters: the stub at index i must be the one that goes with mon_hooks[i], because
// mon_set_branch uses one index for both.
void (*const g_hookstubs[16])(void) = {mon_hook0,  mon_hook1,  mon_hook2,  mon_hook3,  mon_hook4,  mon_hook5,
                                       mon_hook6,  mon_hook7,  mon_hook8,  mon_hook9,  mon_hook10, mon_hook11,
                                       mon_hook12, mon_hook13, mon_hook14, mon_hook15};
}

// Builds the tables in layers: each table first gets a default in every slot, then the known slots
// are overwritten. Later writes win, so moving a block can change which stub a slot ends up with.
void mon::init_tables() {
    mpcb& p = gmpcb;
    // A slot that nothing below fills keeps the err7 stub, so no branch slot is left at zero.
    for (auto& s : p.branch) s = a(v_err7);
    p.branch[1] = a(v_vattach);
    p.branch[2] = a(v_b_m);
    p.branch[3] = a(v_b_d);
    p.branch[4] = a(v_bsl_l);
    p.branch[5] = a(v_bsl_m);
    p.branch[6] = a(v_bsl_d);
    p.branch[7] = a(v_rtn);
    p.branch[15] = a(v_be_rsl);
    p.branch[16] = a(v_bu_rsl);
    p.branch[17] = a(v_set_table);
    p.branch[109] = a(v_bste_i);
    p.branch[110] = a(v_bste);
    p.branch[124] = a(v_fake_wt);
    p.branch[135] = a(v_rdlink);
    p.branch[136] = a(v_sleep50);
    p.branch[138] = a(v_vsleep);
    p.branch[139] = a(v_wtlink);
    p.branch[153] = a(v_decrypt);
    p.branch[160] = a(v_mcal_c);
    p.branch[161] = a(v_mcal_uex);
    p.branch[164] = a(v_set_time);
    p.branch[165] = a(v_get_time);
    p.branch[167] = a(v_bstu_i);
    p.branch[168] = a(v_bstu);
    p.branch[127] = a(v_get_line);
    p.branch[131] = a(v_pib_stat);
    p.branch[162] = a(v_pib_and);
    p.branch[163] = a(v_pib_or);
    p.branch[169] = a(v_ta_cancel);
    p.branch[172] = a(v_ic_count);
    p.branch[194] = a(v_send_rr);
    p.branch[140] = a(v_read_r);
    p.branch[141] = a(v_write_r);
    p.branch[151] = a(v_buff_write_r);
    p.branch[128] = a(v_get_pcb);
    p.branch[207] = a(v_get_pid);
    p.branch[137] = a(v_set_pcb);
    p.branch[170] = a(v_power_down);
    constexpr int kScanFirst = 34;
    // The 72 stubs fill slots 34 to 105: stub 0 goes to slot 34 and stub 71 to slot 105. A stub
    // added or moved in core.S shifts the slots of those after it.
    for (int i = 0; i < 72; ++i) p.branch[kScanFirst + i] = mon_scan_stubs[i];
    // Each row names its own slot, so the row order is free. A row that names a slot set above
    // replaces that stub, and the slot number is not checked against the table's size.
    for (const uint64_t(*row)[2] = mon_instr_rows; row != mon_instr_rows_end; ++row) p.branch[(*row)[0]] = (*row)[1];
    init_class_table();
    init_basic_ops();
    p.branch[208] = a(v_rd_oids);
    p.branch[209] = a(v_wrt_oid1);
    p.branch[210] = a(v_wrt_oid2);

    // Services without a routine of their own answer with r_err7, including number 51 when no
    // debugger is present.
    for (int i = 0; i < q4::kServiceSlots; ++i) g_service[i] = r_err7;
    for (int i : {30, 31, 32, 52}) g_service[i] = r_noop;
    g_service[47] = r_cp_extern;
    g_service[41] = r_px_builtin;
    g_service[44] = r_noop;   // px_external
    g_service[45] = r_px_cterm;
    // Service 51 belongs to the debugger, which lives above the monitor.
    constexpr int kServiceDebug = 51;
    // mon_up must be filled in before this runs, since the pointer is read once here. A debugger
    // set later needs mon_set_service.
    if (mon_up.sdb_mbug) g_service[kServiceDebug] = mon_up.sdb_mbug;
    g_service[46] = r_px_builtinx;
    g_service[54] = r_cp_resume;
    g_service[0] = g_service[1] = r_power_down;
    g_service[38] = r_buf_info;
    g_service[17] = r_flush_mem;
    g_service[40] = r_usystem_sv;
    g_service[42] = r_mdisc;
    g_service[64] = r_setnumfmt;
    g_service[61] = r_qckdown;
    g_service[21] = r_system_id;
    g_service[19] = r_memr;
    g_service[35] = r_lock_bropc;
    g_service[27] = r_set_clock;
    g_service[43] = r_mcpu;
    g_service[57] = r_ux_sysid;
    g_service[59] = r_ux_fork;
    g_service[60] = r_ux_timeout;
    g_service[39] = r_async_ioctl;
    g_service[24] = r_tcb_and, g_service[25] = r_tcb_ior, g_service[29] = r_sio_number;
    g_service[53] = r_set_iomap, g_service[55] = r_kb_set;
    g_service[5] = r_set_fpy, g_service[9] = r_fd_inq, g_service[49] = r_list_dev_uex, g_service[50] = r_set_dev_uex;
    // Even the unused services get this stub, so mon_set_service can change a service without
    // touching gmpcb.
    for (int i = 0; i < q4::kServiceSlots; ++i) p.service[i] = a(v_mcal_uex);

    for (int i = 0; i < 16; ++i) {
        // Device 3 goes to the tape routine and devices 1, 2 and 4 to r_err7, while 0 and 5 to 15
        // are refused as illegal devices.
        g_devcall[i] = (i == 1 || i == 2 || i == 4) ? r_err7 : i == 3 ? r_tape_dev : r_illegal_dev;
        p.devcall[i] = a(v_mcal_c);
    }
}

// The clearing comes first because the later steps store into the same block, so anything a caller
// put in gmpcb beforehand is lost.
extern "C" void mon_init(MCB* m, PIB* pib, int line) {
    mpcb& p = gmpcb;
    std::memset(&p, 0, sizeof p);
    p.magic[0] = 0xFE;
    p.magic[1] = 0xFD;
    for (int n = 0; n < 16; ++n) {
        // slot_of adds this offset to the PCB address, which gives each register an 8-byte save
        // slot. Register 3 gets offset 0x118 and mask 0x1000; register 15 gets 0x178 and mask
        // 0x0001.
        p.reg[n].slot_off = uint16_t(0x100 + 8 * n);
        p.reg[n].num = uint8_t(n);
        p.reg[n].mask = uint16_t(0x8000 >> n);
    }
    mon::init_tables();
    qcb_vectors_init();
    p.mcb = reinterpret_cast<uint64_t>(m);
    p.pib = reinterpret_cast<uint64_t>(pib);
    p.line = uint16_t(line);
    p.line1 = uint16_t(line + 1);
    // A null m is accepted: the generation is then 0, as is the stored MCB address.
    p.generation = m ? m->generation : 0;
    // Descriptor 0 is a valid one, so the zeros left by the clearing would pass for open files; -1
    // marks these three tables as empty.
    for (auto& fd : p.ftty) fd = -1;
    for (auto& fd : p.wfd) fd = -1;
    for (auto& fd : p.rfd) fd = -1;
    ld_import_init();
    // Stored after ld_import_init, so this entry stands whatever that call put in the table.
    ld_import_lx64[vcode::kImportVRoutine] = reinterpret_cast<uint64_t>(&vroutine_dispatch);
    p.import_tbl = reinterpret_cast<uint64_t>(ld_import_lx64);
    px::init_block();
    // The fill routine is optional; without it the function table stays as the steps above left
    // it.
    if (mon_up.functbl_fill) mon_up.functbl_fill(p.pfunctbl);
}

// A routine already hooked shares its stub, so the limit of sixteen counts different routines, not
// slots. Plugging A into slots 10 and 11 uses hook 0 twice, and B then takes hook 1. Hooks are not
// given back when a slot gets another routine.
extern "C" int mon_set_branch(int slot, mon_routine fn) {
    if (slot < 0 || slot >= q4::kBranchSlots) return -1;
    for (int i = 0; i < 16; ++i) {
        if (!mon_hooks[i] || mon_hooks[i] == fn) {
            mon_hooks[i] = fn;
            // Only this process's table changes, and a later mon_init puts the standard stub back,
            // so the slot must then be plugged again.
            gmpcb.branch[slot] = a(g_hookstubs[i]);
            return 0;
        }
    }
    return -1;
}

extern "C" int mon_set_service(int n, mon_routine fn) {
    if (n < 0 || n >= q4::kServiceSlots) return -1;
    // This takes effect without a stub of its own, but init_tables refills g_service, so call it
    // after mon_init.
    mon::g_service[n] = fn;
    return 0;
}

// Leaves the saved registers as they are, so a service given this routine changes nothing for its
// caller, unlike one left at r_err7.
extern "C" void r_noop(vregs*) {}
