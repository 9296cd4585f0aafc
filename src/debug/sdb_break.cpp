// The system debugger's breakpoints and data watches. A breakpoint replaces two bytes of code in a
// frame buffer with the trap (int 6); the table of three lives in the MCB, so whichever process runs
// the code first stops. The planted frame stays in memory by the use count the breakpoint holds. A
// data watch keeps the sum of a byte range; the dispatcher's check enters the debugger when the sum
// has changed. Watches are the process's own, at most eight.
//
// While a breakpoint is planted its frame's buffer holds the trap bytes, not the code, and a write of
// that buffer would store the trap on disk. So the buffer is written before the trap goes in when it
// has changes, and then carries the write hold, which every writer respects, until the breakpoint
// is removed; the debugger's own flush lifts the traps (the saved bytes back in their place) for
// its writes. Removing a breakpoint marks the buffer modified so the code is written again.
#include <csignal>
#include <cstring>
#include "debug/sdb.h"
#include "debug/sdb_local.h"
#include "monitor/sdb_door.h"
#include "q4/hwswap.h"
#include "q4/sdb_break.h"

namespace sdb {

namespace {

constexpr int kWatchMax = 8;
constexpr int kWatchLenMax = 32767;
// Service 51 watch requests: the length (or removal) word, the displacement and the FID in the PCB.
constexpr int kPcbWatchLen = 0x0C, kPcbWatchDisp = 0x28, kPcbWatchFid = 0x30;
constexpr int kWatchList = -2;
constexpr int kWatchMaxByNumber = 4;   // -1 .. -4 remove one watch by its number
constexpr uint8_t kD3Watch = 0x40;        // gmpcb.dsp[3]: watches on
constexpr uint8_t kD1InMonitor = 0x80;    // gmpcb.dsp[1]
constexpr uint8_t kStoppedAtBreak = 0x80; // PCB::dbg_flags
constexpr int kReasonBreak = 5, kReasonWatch = 4;

struct watch {
    uint8_t* addr;      // null: slot free
    uint32_t fid;       // 0 for native memory
    uint16_t disp;
    uint16_t len;
    uint64_t sum;
};
watch W[kWatchMax];
int nwatch;

uint64_t chksum(const uint8_t* at, int n) {
    uint64_t s = 0;
    uint8_t b[256];
    for (int i = 0; i < n; i += int(sizeof b)) {
        const int k = n - i < int(sizeof b) ? n - i : int(sizeof b);
        if (!mem_read(at + i, b, k)) return ~uint64_t(0);
        for (int j = 0; j < k; ++j) s += b[j];
    }
    return s;
}

PCB* own_pcb() {
    const addr_reg& r0 = gmpcb.reg[0];
    return (r0.flags & q4::kRegAttached) ? reinterpret_cast<PCB*>(r0.addr & ~uint64_t(0xFFF)) : nullptr;
}

buffer_header* header_of(uint64_t addr) {
    MCB* m = mcb();
    buffer_header* first = reinterpret_cast<buffer_header*>(m->headers);
    buffer_header* last = reinterpret_cast<buffer_header*>(m->last_header);
    for (buffer_header* h = first; h && h <= last; ++h)
        if (h->buffer && addr >= h->buffer && addr < h->buffer + 4096) return h;
    return nullptr;
}

void list_line(int n) {
    const sdb_break& b = q4::sdb_breaks(mcb())[n];
    crlf();
    hex(uint32_t(n), 2);
    out_c(':');
    if (!b.fid) return;
    hex(q4::get_hw(&b.fid), 8);
    out_c('.');
    hex(b.disp, 4);
}

void plant(int64_t fid, int64_t disp) {
    if (!fid_ok(fid) || disp < 0 || disp > kMaxDisp) { addr_err(); return; }
    sdb_break* t = q4::sdb_breaks(mcb());
    int n = 0;
    while (n < q4::kSdbBreaks && t[n].fid) ++n;
    if (n == q4::kSdbBreaks) { out_c('-'); return; }
    int rc = 0;
    buffer_header* h = sdb_door::get(uint32_t(fid), &rc);
    if (!h) { out_c('-'); return; }
    uint8_t* at = reinterpret_cast<uint8_t*>(h->buffer) + (disp & 0xFFF);
    sdb_break& b = t[n];
    static const uint8_t trap[2] = {q4::kTrapOp, q4::kTrapArg};
    // Code the machine keeps write-protected (the ABS) takes no trap: the write is probed.
    if (!mem_read(at, b.saved, sizeof b.saved) || !mem_write(at, b.saved, 2)) {
        sdb_door::release(h);
        out_c('-');
        return;
    }
    if (h->modified) sdb_door::flush_frame(h);
    __atomic_or_fetch(&h->lockf, q4::kLockWriteHold, __ATOMIC_SEQ_CST);
    q4::put_hw(&b.fid, uint32_t(fid));
    b.disp = uint16_t(disp);
    mem_write(at, trap, sizeof trap);
    b.addr = uint64_t(at);
    // The use count stays raised: the frame keeps its buffer while the trap is planted.
    out_c('+');
    list_line(n);
}

// Another planted entry in the same buffer keeps the write hold.
bool other_trap_in(const buffer_header* h, const sdb_break* self) {
    const sdb_break* t = q4::sdb_breaks(mcb());
    for (int i = 0; i < q4::kSdbBreaks; ++i)
        if (&t[i] != self && t[i].fid && t[i].addr >= h->buffer && t[i].addr < h->buffer + 4096) return true;
    return false;
}

// Puts the saved bytes back and frees the entry; the buffer is marked modified so that the code,
// not the trap, is what the writers store next.
void unplant(sdb_break& b) {
    if (!b.fid) return;
    if (buffer_header* h = header_of(b.addr)) {
        mem_write(reinterpret_cast<void*>(b.addr), b.saved, 2);
        if (!other_trap_in(h, &b)) __atomic_and_fetch(&h->lockf, uint8_t(~q4::kLockWriteHold), __ATOMIC_SEQ_CST);
        h->modified = 1;
        sdb_door::release(h);
    }
    b.fid = 0;
    b.addr = 0;
}

void show_origin() {
    MCB* m = mcb();
    crlf();
    out("o:");
    hex(q4::get_hw(q4::sdb_origin_fid(m)), 8);
    out_c('.');
    hex(*q4::sdb_origin_disp(m), 4);
}

void cmd_origin() {
    MCB* m = mcb();
    uint32_t* of = q4::sdb_origin_fid(m);
    uint16_t* od = q4::sdb_origin_disp(m);
    if (line_end()) { show_origin(); return; }
    if (cur() == '-') {
        q4::put_hw(of, m->abs_base);
        *od = 0;
        show_origin();
        return;
    }
    const bool add = cur() == '+';
    if (add) skip();
    const int64_t f = getnum();
    const bool fd = S.digits > 0;
    const int64_t d = cur() == ',' ? getnum() : 0;
    if (!fd || !S.digits) { addr_err(); return; }
    const int64_t nf = add ? int64_t(q4::get_hw(of)) + f : f;
    const int64_t nd = add ? int64_t(*od) + d : d;
    if (!fid_ok(nf) || nd < 0 || nd > kMaxDisp) { addr_err(); return; }
    q4::put_hw(of, uint32_t(nf));
    *od = uint16_t(nd);
    show_origin();
}

void watches_on(bool on) {
    if (on) {
        gmpcb.dsp[2] |= q4::kD2Watch;
        gmpcb.dsp[3] |= kD3Watch;
    } else {
        gmpcb.dsp[2] &= uint8_t(~q4::kD2Watch);
        gmpcb.dsp[3] &= uint8_t(~kD3Watch);
    }
}

void drop_watch(watch& w) {
    if (!w.addr) return;
    if (w.fid) {
        if (buffer_header* h = sdb_door::find(w.fid)) {
            h->lockf &= uint8_t(~q4::kLockInMemory);
            sdb_door::release(h);
        }
    }
    w = watch{};
    if (--nwatch <= 0) nwatch = 0, watches_on(false);
}

// quiet: a request of the virtual code, which gets no answer on the debugger's terminal.
void add_watch(uint8_t* addr, uint32_t fid, int disp, int len, bool quiet = false) {
    if (nwatch >= kWatchMax) { if (!quiet) out(" TABLE FULL"); return; }
    for (const watch& w : W)
        if (w.addr == addr) { if (!quiet) out_c('+'); return; }
    int slot = 0;
    if (nwatch) for (int i = 0; i < kWatchMax; ++i) if (!W[i].addr) slot = i;
    W[slot] = watch{addr, fid, uint16_t(disp), uint16_t(len), chksum(addr, len)};
    ++nwatch;
    if (!quiet) out_c('+');
    watches_on(true);
}

void drop_all_watches() {
    for (watch& w : W) drop_watch(w);
    nwatch = 0;
    watches_on(false);
}

// The k-th watch in use, in table order (k = 1..8); nothing for another k.
void drop_nth_watch(int k) {
    int seen = 0;
    for (watch& w : W)
        if (w.addr && ++seen == k) { drop_watch(w); return; }
}

void list_watches() {
    for (const watch& w : W) {
        if (!w.addr) continue;
        crlf();
        if (w.fid) { prtra(w.fid); prtra(w.disp); }
        out_c('[');
        prtra(uint64_t(w.addr));
        out("];");
        prtra(w.len);
    }
}

}  // namespace

void traps_lift(bool lift) {
    sdb_break* t = q4::sdb_breaks(mcb());
    for (int i = 0; i < q4::kSdbBreaks; ++i) {
        sdb_break& b = t[i];
        if (!b.fid || !b.addr) continue;
        buffer_header* h = header_of(b.addr);
        if (!h) continue;
        uint8_t* at = reinterpret_cast<uint8_t*>(b.addr);
        static const uint8_t trap[2] = {q4::kTrapOp, q4::kTrapArg};
        if (lift) {
            mem_write(at, b.saved, 2);
            __atomic_and_fetch(&h->lockf, uint8_t(~q4::kLockWriteHold), __ATOMIC_SEQ_CST);
        } else {
            __atomic_or_fetch(&h->lockf, q4::kLockWriteHold, __ATOMIC_SEQ_CST);
            mem_write(at, trap, sizeof trap);
        }
    }
}

void cmd_break() {
    MCB* m = mcb();
    sdb_break* t = q4::sdb_breaks(m);
    const char c = cur();
    if (c == 'l') { for (int i = 0; i < q4::kSdbBreaks; ++i) list_line(i); return; }
    if (c == 'o') { skip(); cmd_origin(); return; }
    if (c == 'd') {
        skip();
        if (cur() == '*') { for (int i = 0; i < q4::kSdbBreaks; ++i) unplant(t[i]); return; }
        const int64_t n = getnum();
        if (!S.digits) { cmd_err(); return; }
        if (n >= q4::kSdbBreaks) { addr_err(); return; }
        unplant(t[n]);
        return;
    }
    // Relative to the program counter: R1's save slot in the PCB.
    const PCB* pc = own_pcb();
    const uint32_t pc_fid = pc ? q4::get_hw(&pc->slot[1].fid) : 0;
    const int64_t pc_disp = pc ? pc->slot[1].disp : 0;
    if (c == 'a') {
        skip();
        if (cur() == '+') {
            skip();
            const int64_t n = getnum();
            if (!S.digits || !pc) { addr_err(); return; }
            plant(pc_fid, pc_disp + n);
            return;
        }
        const uint32_t of = q4::get_hw(q4::sdb_origin_fid(m));
        const uint16_t od = *q4::sdb_origin_disp(m);
        if (cur() == 'o') {
            skip();
            const int64_t d = getnum();
            if (!S.digits) { addr_err(); return; }
            plant(of, od + d);
            return;
        }
        const int64_t f = getnum();
        const bool fd = S.digits > 0;
        if (cur() != ',') { addr_err(); return; }
        const int64_t d = getnum();
        if (!fd || !S.digits) { addr_err(); return; }
        plant(int64_t(of) + f, od + d);
        return;
    }
    const int64_t n = line_end() ? 1 : getnum();
    if (!pc) { addr_err(); return; }
    plant(pc_fid, pc_disp + 4 * n);
}

void cmd_watch() {
    if (line_end()) { list_watches(); return; }
    if (cur() == '-') {
        skip();
        if (cur() == '*') {
            drop_all_watches();
            return;
        }
        const int k = cur() - '0';
        if (k >= 1 && k <= kWatchMax) drop_nth_watch(k);
        out_c('-');
        return;
    }
    if (cur() == 'm') {
        skip();
        uint64_t base = 0;
        if (cur() == 'g') base = uint64_t(gmpcb.mcb), skip();
        else if (cur() == 'l') base = uint64_t(&gmpcb), skip();
        int64_t a = getnum();
        if (!S.digits) { addr_err(); return; }
        a += int64_t(base);
        if (!offset_arg(&a)) return;
        int64_t len = S.window;
        if (cur() == ';') { skip(); len = getnum(); }
        if (len < 0 || len > kWatchLenMax) { addr_err(); return; }
        // Probe first: a watch on memory that is not there would fault at every dispatch.
        uint8_t probe;
        if (len && !mem_read(reinterpret_cast<void*>(a), &probe, 1)) { addr_err(); return; }
        add_watch(reinterpret_cast<uint8_t*>(a), 0, 0, int(len));
        return;
    }
    const int64_t fid = getnum();
    if (!S.digits || !fid_ok(fid) || cur() != ',') { addr_err(); return; }
    const int64_t d = getnum();
    if (!S.digits || d < 0 || d > kMaxDisp) { addr_err(); return; }
    int64_t len = S.window;
    if (cur() == ';') { skip(); len = getnum(); }
    if (len < 0 || len > kFrameWindowMax - d) { addr_err(); return; }
    buffer_header* h = sdb_door::find(uint32_t(fid));
    if (!h) { addr_err(); return; }
    h->lockf |= q4::kLockInMemory;
    uint8_t* at = reinterpret_cast<uint8_t*>(h->buffer) + d;
    sdb_door::release(h);
    add_watch(at, uint32_t(fid), int(d), int(len));
}

void virtrc(uint64_t address, int arg) {
    const PCB* pc = own_pcb();
    if (!pc) return;
    if (arg == kWatchList) { list_watches(); return; }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(pc);
    int16_t len;
    uint16_t disp;
    uint32_t fid_ws;
    std::memcpy(&len, b + kPcbWatchLen, sizeof len);
    std::memcpy(&disp, b + kPcbWatchDisp, sizeof disp);
    std::memcpy(&fid_ws, b + kPcbWatchFid, sizeof fid_ws);
    if (len < -kWatchMaxByNumber) { drop_all_watches(); return; }
    if (len < 0) { drop_nth_watch(-len); return; }
    if (nwatch >= kWatchMax) return;
    // The address comes from the virtual code: a watch on memory that is not there would fault at
    // every dispatch, so it is probed first and refused quietly.
    uint8_t* at = reinterpret_cast<uint8_t*>(address);
    uint8_t probe;
    if (!at || (len && !mem_read(at, &probe, 1))) return;
    S.window = len;
    // A watch in a frame buffer keeps the frame in memory; its FID (the request's, else the
    // buffer's own) lets the removal give the buffer free again.
    uint32_t fid = 0;
    if (buffer_header* h = header_of(address)) {
        fid = q4::get_hw(&fid_ws);
        if (!fid) fid = q4::get_hw(&h->fid);
        h->lockf |= q4::kLockInMemory;
    }
    add_watch(at, fid, disp, len, true);
}

void chktrc() {
    if (nwatch <= 0) return;
    for (watch& w : W) {
        if (!w.addr) continue;
        const uint64_t s = chksum(w.addr, w.len);
        if (s == w.sum) continue;
        w.sum = s;
        S.watch_addr = uint64_t(w.addr);
        gmpcb.sdb_reason = kReasonWatch;
        sdb_enter(kReasonWatch);
        return;
    }
}

int chkbp(const uint64_t* regs) {
    constexpr int kPcSlot = 16;
    const uint64_t at = regs[kPcSlot];
    sdb_break* t = q4::sdb_breaks(mcb());
    int n = 0;
    while (n < q4::kSdbBreaks && !(t[n].fid && t[n].addr == at)) ++n;
    if (n == q4::kSdbBreaks) return 0;
    unplant(t[n]);
    gmpcb.halt_code = uint8_t(n);
    gmpcb.halt_addr = at;
    gmpcb.ctx_len = 0x80;
    std::memcpy(gmpcb.halt_regs, regs, sizeof gmpcb.halt_regs);
    if (PCB* pc = own_pcb()) {
        pc->slot[1].disp = int16_t(at & 0xFFF);
        pc->dbg_flags |= kStoppedAtBreak;
    }
    std::memcpy(own_pib()->bp_context, &gmpcb.halt_addr, sizeof own_pib()->bp_context);
    gmpcb.dsp[1] |= kD1InMonitor;
    // The debugger runs in the trap's handler; the process goes on from the dispatcher, which
    // leaves the handler for good, so the trap's signal is let through again first.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGSEGV);
    sigaddset(&s, SIGTRAP);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    sdb_door::detach_all();
    gmpcb.sdb_reason = kReasonBreak;
    sdb_enter(kReasonBreak);
    sdb_door::restart();
}

}  // namespace sdb
