// The system debugger's views across the machine's shared tables: group locks ("gl"), item locks
// ("i", with the latches of the item-lock table and of its stripes), the system semaphores ("s") and
// the buffer scan ("S"). They read the live tables without their locks; their reset forms are repair
// tools for a machine whose locks are stuck, so each clearing form asks "  sure?" first, and a buffer
// whose modified flag is to be cleared is written to disk before (a modified flag cleared without a
// write would lose the frame's changes).
#include <cstring>
#include <sys/sem.h>
#include "debug/sdb_local.h"
#include "monitor/lock_core.h"
#include "monitor/sdb_door.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/lock_records.h"

namespace sdb {

namespace {

constexpr int kSems = 5;
constexpr int kSemPool = 3;
constexpr int kHashEntrySize = 32;
constexpr size_t kLockTraceWord = 0x6B0;   // MCB word: the lock-trace switch (only shown and set here)

uint16_t* lock_trace(MCB* m) { return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(m) + kLockTraceWord); }

buffer_header* first_header() { return reinterpret_cast<buffer_header*>(mcb()->first_replaceable); }
uint32_t header_count() { return q4::get_hw(&mcb()->ring_count); }

// The group-lock words of a frame's trailer (frame_trailer.grp_lock), as the listing names them; the
// byte before them ("Snk", the trailer's byte 0xFAD) is shown and cleared with them.
enum : int { kLockReaderWait = 0, kLockLatch = 1, kLockUpdater = 2 };
int8_t sink_byte(const frame* f) { return int8_t(f->t.reserved_fad); }

bool group_state(const buffer_header* h) {
    const frame* f = reinterpret_cast<const frame*>(h->buffer);
    return (h->lockf & q4::kLockGroup) || f->t.grp_readlocks || f->t.upd_level || sink_byte(f) > 0;
}

void group_clear(buffer_header* h) {
    frame* f = reinterpret_cast<frame*>(h->buffer);
    __atomic_and_fetch(&h->lockf, uint8_t(~q4::kLockGroup), __ATOMIC_SEQ_CST);
    f->t.grp_readlocks = 0;
    f->t.upd_level = 0;
    f->t.reserved_fad = 0;
    std::memset(f->t.grp_lock, 0, sizeof f->t.grp_lock);
}

// "G+" while the latch word that guards the lock table is held (it names its holder's line), "G-"
// while it is free.
void switch_line(const uint16_t* latch) {
    out(__atomic_load_n(latch, __ATOMIC_RELAXED) ? "G+" : "G-");
    crlf();
}

void group_line(const buffer_header* h) {
    const frame* f = reinterpret_cast<const frame*>(h->buffer);
    out(" Fid.");
    hex(q4::get_hw(&h->fid), 8);
    out(" Buf");
    prtra(uint64_t(h));
    out(" Rdo.");
    hex(f->t.grp_readlocks, 4);
    out(" Lvl.");
    hex(f->t.upd_level, 2);
    out(" Upd.");
    hex(f->t.grp_lock[kLockUpdater], 4);
    out(" Snk.");
    hex(uint8_t(sink_byte(f)), 2);
    out(" ROwn.");
    hex(f->t.grp_lock[kLockReaderWait], 4);
    out(" Lk.");
    hex(f->t.grp_lock[kLockLatch], 4);
    crlf();
}

// The item-lock table's buffers, in chain order.
il_entry* il_first() { return reinterpret_cast<il_entry*>(mcb()->il_table); }
il_entry* il_next(il_entry* b) {
    const il_entry* end = reinterpret_cast<const il_entry*>(reinterpret_cast<uint8_t*>(b) + q4::kIlEndOffset);
    return reinterpret_cast<il_entry*>(end->next);
}
bool il_locked(const il_entry& e) { return e.owner > 0 && (e.file1 || e.file2); }

void il_line(const il_entry& e) {
    out(" FCB.");
    hex(q4::get_hw(&e.file1), 8);
    out(" HSH.");
    hex(q4::get_hw(&e.file2), 8);
    out(" PIB.");
    hex(uint16_t(e.owner - 1), 4);
    out(" LVL.");
    hex(uint16_t(int8_t(e.level)), 4);
    out(" ID=");
    for (int i = 0; i < q4::kIlIdMax && e.id[i] != q4::kIdMark && e.id[i] != q4::kIdCut; ++i)
        out_c(char(e.id[i] >= 32 && e.id[i] < 127 ? e.id[i] : '.'));
    crlf();
}

struct scan_sel {
    bool w, f, o, i, m, h, b, reset, silent, hash, ages;
};

bool selected(const buffer_header* h, const scan_sel& s) {
    if (s.b) return false;
    if (s.w && !h->modified) return false;
    if (s.f && !h->referenced) return false;
    if (s.o && h->wstate == q4::kWriteStateNone) return false;
    if (s.i && !h->busy) return false;
    if (s.m && !(h->lockf & q4::kLockInMemory)) return false;
    if (s.h && !(h->lockf & q4::kLockWriteHold)) return false;
    return true;
}

void scan_clear(buffer_header* h, const scan_sel& s) {
    if (s.w && h->modified) {
        // The frame's changes go to disk before the flag that keeps them is dropped.
        if (sdb_door::flush_frame(h) < 0) { out_c('-'); return; }
        h->modified = 0;
    }
    if (s.f) h->referenced = 0;
    if (s.o) h->wstate = q4::kWriteStateNone;
    if (s.i) h->busy = 0;
    if (s.m) __atomic_and_fetch(&h->lockf, uint8_t(~q4::kLockInMemory), __ATOMIC_SEQ_CST);
    if (s.h) {
        __atomic_and_fetch(&h->lockf, uint8_t(~q4::kLockWriteHold), __ATOMIC_SEQ_CST);
        h->wstate = q4::kWriteStateNone;
    }
}

// One selected header shown; false when the scan stops.
bool scan_show(buffer_header*& h, buffer_header* first) {
    for (;;) {
        crlf();
        prtra(uint64_t(h));
        dump(h, 64);
        getline_raw();
        getfmt();
        if (S.len == kKeyFormat) continue;
        if (S.len == kKeyNext) return true;
        if (S.len == kKeyPrev) { if (h > first) h -= 2; return true; }
        if (S.len > 0) { getval(reinterpret_cast<uint8_t*>(h), 64); crlf(); }
        return false;
    }
}

void scan_ages() {
    MCB* m = mcb();
    uint32_t step = 0, batch = 0, hand = 0;
    const uint32_t limit = header_count() + 2;
    for (buffer_header* h = reinterpret_cast<buffer_header*>(m->age_oldest);
         h && step < limit; h = reinterpret_cast<buffer_header*>(h->newer)) {
        if (uint64_t(h) == m->batch_hand && !batch) batch = step;
        if (uint64_t(h) == m->hand && !hand) hand = step;
        if (uint64_t(h) == m->age_newest) break;
        ++step;
    }
    out_c('[');
    hex(batch, 8);
    out("][");
    hex(hand, 8);
    out("]-[");
    hex(step, 8);
    out_c(']');
    crlf();
}

}  // namespace

void cmd_glocks() {
    const bool reset = cur() == '-';
    int64_t only = 0;
    if (reset) { skip(); only = getnum(); }
    crlf();
    if (reset && !confirm()) return;
    if (reset) crlf();
    if (reset && only) {
        if (buffer_header* h = sdb_door::find(uint32_t(only))) {
            group_clear(h);
            out_c('-');
            crlf();
            sdb_door::release(h);
            return;
        }
        out_c('?');
        crlf();
    } else {
        // "gl-" frees the group-lock blocks' free-list latch too: a stuck latch stops every
        // group lock of the machine, which is what the reset is for.
        if (reset) __atomic_store_n(&mcb()->gl_free_latch, uint16_t(0), __ATOMIC_SEQ_CST);
        switch_line(&mcb()->gl_free_latch);
    }
    const uint32_t pcb0 = mcb()->pcb0_fid;
    buffer_header* h = first_header();
    for (uint32_t n = header_count(); n > 0; --n, ++h) {
        const uint32_t fid = q4::get_hw(&h->fid);
        if (!fid || fid < pcb0 || !group_state(h)) continue;
        if (!reset) { group_line(h); continue; }
        if (only && fid != uint32_t(only)) continue;
        group_clear(h);
        out_c('-');
        crlf();
    }
}

// The item-lock table's latches: "G+" while the table's or any stripe's is held, then a line for each
// held one naming its holder's line ("PIB.FFFE" for a process without a line).
void il_latches_line() {
    MCB* m = mcb();
    const uint16_t table = __atomic_load_n(&m->il_latch, __ATOMIC_RELAXED);
    uint16_t stripe[mon::kIlStripes];
    bool any = table != 0;
    for (int n = 0; n < mon::kIlStripes; ++n) {
        stripe[n] = uint16_t(__atomic_load_n(&m->il_stripe_latch[n * mon::kIlStripeStride], __ATOMIC_RELAXED));
        any |= stripe[n] != 0;
    }
    out(any ? "G+" : "G-");
    crlf();
    if (table) {
        out(" TBL PIB.");
        hex(uint16_t(table - 1), 4);
        crlf();
    }
    for (int n = 0; n < mon::kIlStripes; ++n) {
        if (!stripe[n]) continue;
        out(" STR.");
        hex(uint32_t(n), 2);
        out(" PIB.");
        hex(uint16_t(stripe[n] - 1), 4);
        crlf();
    }
}

void cmd_ilocks() {
    const bool reset = cur() == '-';
    int64_t only = 0;
    if (reset) { skip(); only = getnum(); }
    while (cur() == ' ') skip();
    const bool count_only = cur() == 's';
    crlf();
    if (reset && !confirm()) return;
    if (reset) crlf();
    il_latches_line();
    uint32_t blocks = 0, entries = 0, locked = 0;
    for (il_entry* b = il_first(); b; b = il_next(b)) {
        ++blocks;
        for (int i = 0; i < q4::kIlPerBuffer; ++i) {
            il_entry& e = b[i];
            if (e.owner == q4::kIlNeverUsed) continue;
            ++entries;
            if (!il_locked(e)) continue;
            ++locked;
            if (reset) {
                if (!only || q4::get_hw(&e.file2) == uint32_t(only)) e.file1 = e.file2 = 0;
            } else if (!count_only) {
                il_line(e);
            }
        }
    }
    if (!count_only) return;
    out("buf: .");
    hex(blocks, 4);
    crlf();
    out("ent: .");
    hex(entries, 4);
    crlf();
    out("lkd: .");
    hex(locked, 4);
    crlf();
}

void cmd_sems() {
    MCB* m = mcb();
    int first = 0, last = kSems - 1;
    if (cur() == 'l') {
        skip();
        int set = -1;
        while (cur() == '-' || cur() == '+') { set = (cur() == '+' || set == 1) ? 1 : 0; skip(); }
        if (cur() != 't') { cmd_err(); return; }
        crlf();
        out("T= ");
        if (set >= 0) *lock_trace(m) = uint16_t(set);
        if (*lock_trace(m)) out_c('1');
        return;
    }
    if (cur() == '*') {
        skip();
    } else {
        const int64_t n = getnum();
        if (!S.digits || n < 0 || n >= kSems) { cmd_err(); return; }
        first = last = int(n);
    }
    const char op = cur();
    if (op == kCR || op == '?') {
        for (int i = first; i <= last; ++i) {
            const mcb_sysSem& e = m->syssem[i];
            crlf();
            hex(uint32_t(i), 2);
            out_c(':');
            if (e.count == -1) continue;
            out("O pi");
            if (i == 0) {
                out("d=");
                const uint32_t pid = uint32_t(e.owner);
                hex(((pid & 0xFFFF) << 16) | (pid >> 16), 8);
            } else if (!e.owner) {
                out("b=?");
            } else {
                out("b=");
                hex(uint16_t(reinterpret_cast<const PIB*>(e.owner)->pnum - 1), 4);
            }
            if (e.waiting) out(" W");
        }
        return;
    }
    if (op != '+' && op != '-') { cmd_err(); return; }
    // Taking or freeing a semaphore by hand can stop every process or let two into one table.
    if (!confirm()) return;
    if (op == '+') {
        for (int i = first; i <= last; ++i) {
            mcb_sysSem& e = m->syssem[i];
            if (i == 0) {
                sembuf b{0, 1, SEM_UNDO};
                semop(m->semid, &b, 1);
                e.owner = uint64_t(uint32_t(gmpcb.pid));
            } else {
                e.owner = gmpcb.pib;
            }
            e.count = 0;
        }
        return;
    }
    const bool all = first != last;
    for (int i = all ? kSemPool : first; i <= (all ? kSemPool : last); ++i) {
        mcb_sysSem& e = m->syssem[i];
        if (i == 0) {
            sembuf b{0, -1, SEM_UNDO | IPC_NOWAIT};
            semop(m->semid, &b, 1);
            e.count = -1;
            e.owner = 0;
        } else if (i == kSemPool && !gmpcb.nolock) {
            e.owner = 0;
            e.count = -1;
            if (e.waiting) {
                e.waiting = 0;
                while (semctl(m->semid, kSemPool, SETVAL, 0) != 0) {}
            }
        }
    }
}

void cmd_scan() {
    scan_sel s{};
    bool any = false;
    for (;; skip(), any = true) {
        switch (cur()) {
            case 'w': s.w = true; continue;
            case 'f': s.f = true; continue;
            case 'o': s.o = true; continue;
            case 'i': s.i = true; continue;
            case 'm': s.m = true; continue;
            case 'h': s.h = true; continue;
            case 'b': s.b = true; continue;
            case '-': s.reset = true; continue;
            case 's': s.silent = true; continue;
            case 'a': s.hash = true; continue;
            case 'q': s.ages = true; continue;
            default: break;
        }
        break;
    }
    if (!any) { cmd_err(); return; }
    S.window = 64;
    if (s.ages) { crlf(); scan_ages(); return; }
    if (s.reset && !confirm()) return;
    uint32_t count = 0;
    if (s.hash) {
        MCB* m = mcb();
        const uint32_t n = q4::get_hw(&m->hash_mask) + 1;
        auto* e = reinterpret_cast<frame_hash_entry*>(m->hash_table);
        for (uint32_t i = 0; i < n; ++i) {
            if (!__atomic_load_n(&e[i].spin, __ATOMIC_ACQUIRE)) continue;
            ++count;
            if (s.reset) __atomic_store_n(&e[i].spin, uint16_t(0), __ATOMIC_RELEASE);
            else if (!s.silent) { crlf(); prtra(uint64_t(&e[i])); dump(&e[i], kHashEntrySize); }
        }
    } else {
        buffer_header* first = first_header();
        buffer_header* end = first + header_count();
        for (buffer_header* h = first; h >= first && h < end; ++h) {
            if (!selected(h, s)) continue;
            ++count;
            if (s.reset) scan_clear(h, s);
            else if (!s.silent && !scan_show(h, first)) break;
        }
    }
    crlf();
    out_c('[');
    hex(count, 8);
    out_c(']');
    crlf();
}

}  // namespace sdb
