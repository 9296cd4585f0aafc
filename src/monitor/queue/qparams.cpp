// Terminal and process parameters the virtual code reads and changes: the monitor builtins of the
// host-function table 1 (flusher, batch and write-queue parameters, break and escape characters, a
// process's terminal path, the network-terminal control bytes) and the services that change a
// process's status word (24, 25), its keyboard table (55) and its input map (53), and service 29.
// Keyboard tables and maps of another process's queues are changed only by the machine's control
// paths (line 0 or no line); any process may read.
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/pxcall.h"
#include "monitor/queue/keymap.h"
#include "monitor/queue/queue.h"
#include "monitor/sysctl.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/daemon_msg.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

constexpr size_t kNetCtlAt = 0x2E94;                          // gmpcb: network-terminal control fd

const px_argdesc* desc_of(const uint8_t* call, int n) { return px::mon_desc(call, n); }
int32_t arg32(const uint8_t* call, int n) { return int32_t(uint32_t(px::mon_arg(call, n))); }
// The first byte of the call block is the argument count. Builtins that need an exact number
// compare it before they fetch an argument.
int count_of(const uint8_t* call) { return call[0]; }

// Process numbers count from 0, so with npibs 10 the last valid one is 9 and 10 gives null. A
// negative number means the calling process, whose PIB can itself be null, so callers test the
// result in both cases.
PIB* pib_no(int n) {
    const MCB* m = mon::mcb();
    if (n < 0) return mon::own_pib();
    if (n >= m->npibs) return nullptr;
    return reinterpret_cast<PIB*>(m->pib_table) + n;
}

}  // namespace

namespace px {

// Each half has its own "leave alone" value: -2 for the first argument, 0 for the second, so a
// first argument of 0 is stored. The result is the setting before the call, read ahead of the
// stores and packed as high * 65536 + low: 2 and 100 give 131172.
int64_t setflush(uint8_t* call) {
    MCB* m = mon::mcb();
    const uint32_t hi = mon::ws(m->flush_period2), lo = mon::ws(m->flush_period);
    const int64_t was = int64_t(hi) * 65536 + lo;
    const int32_t a = arg32(call, 1), b = arg32(call, 2);
    bool changed = false;
    if (a != -2) { mon::set_ws(m->flush_period2, uint32_t(a)); changed = true; }
    if (b != 0) { mon::set_ws(m->flush_period, uint32_t(b)); changed = true; }
    // The message goes out only after a change, and only while flush_request is zero.
    if (changed && mon::ws(m->flush_request) == 0) send_msg(kSigFlushReq, 0, 0);
    return was;
}

// Arguments 2 to 6 receive the values from before any change, because they are filled ahead of the
// stores below. An output argument without a descriptor or an address is skipped, and the others
// are still filled.
int64_t setbatch(uint8_t* call) {
    if (count_of(call) != 7) return -2;
    PIB* p = pib_no(arg32(call, 1));
    if (!p) return -1;
    auto out = [call](int n, uint32_t v, bool swapped) {
        const px_argdesc* d = desc_of(call, n);
        if (!d || !d->value) return;
        uint32_t* at = reinterpret_cast<uint32_t*>(d->value);
        if (swapped) mon::set_ws(*at, v); else *at = v;
    };
    out(2, (p->flags & kPibBatch) ? 1 : 0, true);
    out(3, p->batch_faults, false);
    out(4, p->faults, false);
    out(5, uint8_t(p->batch_trigger), true);
    out(6, uint8_t(p->fault_countdown), true);
    const int32_t v = arg32(call, 7);
    // -1 makes the call a pure query. Another value restarts the accounting: both countdown fields
    // take it, the batch flag drops and both fault counts go to zero. It is kept as a signed byte,
    // so 200 is held as -56, and the uint8_t casts above turn it back into 200.
    if (v != -1) {
        p->fault_countdown = p->batch_trigger = int8_t(v);
        p->flags &= uint8_t(~kPibBatch);
        p->faults = p->batch_faults = 0;
    }
    return 0;
}

// The array is both input and output: its three elements are copied to locals first, then
// overwritten with the current settings. A negative element fails the call before anything is
// written, and a first element of 0 only queries. The delay is given in milliseconds and kept in
// microseconds, so 5 is stored as 5000 and reads back as 5.
int64_t setbatchdly(uint8_t* call) {
    const px_argdesc* d = desc_of(call, 1);
    if (count_of(call) != 1 || !d || !(d->flags & F_ARRAY) || !d->value || mon::ws(d->len) < 3) return -1;
    uint32_t* a = reinterpret_cast<uint32_t*>(d->value);
    const int32_t v0 = int32_t(mon::ws(a[0])), v1 = int32_t(mon::ws(a[1])), v2 = int32_t(mon::ws(a[2]));
    if (v0 < 0 || v1 < 0 || v2 < 0) return -1;
    MCB* m = mon::mcb();
    mon::set_ws(a[0], m->batch_threshold);
    mon::set_ws(a[1], mon::ws(m->batch_delay_us) / 1000);
    mon::set_ws(a[2], mon::ws(m->batch_budget0));
    if (v0 != 0) {
        m->batch_threshold = uint16_t(v0);
        mon::set_ws(m->batch_delay_us, uint32_t(v1) * 1000);
        mon::set_ws(m->batch_budget0, uint32_t(v2));
        mon::set_ws(m->batch_budget, uint32_t(v2));
    }
    return 0;
}

int64_t setbrkesc(uint8_t* call) {
    if (count_of(call) != 2) return -1;
    const int32_t esc = arg32(call, 1), brk = arg32(call, 2);
    if (esc != -1) gmpcb.termctl[0] = uint8_t(esc);
    if (brk != -1) gmpcb.termctl[1] = uint8_t(brk);
    return 0;
}

// The path belongs to the terminal feeding the process's queue, so a process without such a feed,
// or with one of another type, gives 0. The result is the address of the path inside the QCB, not
// of a copy, and it is returned even when the caller passed no buffer.
int64_t pttyname(uint8_t* call) {
    if (count_of(call) != 2) return 0;
    const PIB* p = pib_no(arg32(call, 2));
    if (!p || p->pid == 0 || !p->qcb) return 0;
    const QCB* q = reinterpret_cast<const QCB*>(p->qcb);
    const QCB* t = reinterpret_cast<const QCB*>(q->feed);
    if (!t || qid_type(t->id) != kQtUnix) return 0;
    const px_argdesc* d = desc_of(call, 1);
    const uint32_t cap = d ? mon::ws(d->len) : 0;
    if (d && d->value && cap) {
        char* out = reinterpret_cast<char*>(d->value);
        const size_t len = strnlen(t->path, sizeof t->path - 1);
        // The terminator counts towards the room. A path of 10 characters with room for 8 leaves 8
        // bytes without a terminator, and the 0 returned is how the caller can tell.
        if (len + 1 > cap) { std::memcpy(out, t->path, cap); return 0; }
        std::memcpy(out, t->path, len + 1);
    }
    return int64_t(reinterpret_cast<uint64_t>(t->path));
}

int64_t teltc(uint8_t* call) {
    if (count_of(call) != 3) return 0;
    const PIB* p = pib_no(arg32(call, 2));
    if (!p || p->pid == 0) return 0;
    const int32_t v = arg32(call, 1);
    int32_t fd;
    std::memcpy(&fd, reinterpret_cast<const uint8_t*>(&gmpcb) + kNetCtlAt, 4);
    switch (arg32(call, 3)) {
    case 1: return gmpcb.termctl[2];
    case 2: return gmpcb.termctl[3];
    // The new value is kept in termctl first, then sent as two bytes, function and value: function
    // 3 with value 27 sends 3, 27. With no descriptor open the result is -1, but termctl keeps the
    // new value.
    case 3:
    case 4: {
        const int f = arg32(call, 3);
        gmpcb.termctl[f == 3 ? 2 : 3] = uint8_t(v);
        const uint8_t msg[2] = {uint8_t(f), uint8_t(v)};
        return fd > 0 ? write(fd, msg, 2) : -1;
    }
    default: return 0;
    }
}

// 0 only reads. Unlike setflush, the result is the value after the store.
int64_t setwq(uint8_t* call) {
    MCB* m = mon::mcb();
    const int32_t v = arg32(call, 1);
    if (v != 0) mon::set_ws(m->write_queue, uint32_t(v));
    return int32_t(mon::ws(m->write_queue));
}

}  // namespace px

namespace {

// The mask's place in the PCB also takes the resulting word. Both are loaded as they lie in
// memory, so the mask's first byte acts on flags2 and its second on flags3: ANDing with bytes FF
// 00 keeps flags2 and clears flags3. For a process number outside the table the mask stays as it
// was.
void tcb_op(bool and_op) {
    PCB* pc = mon::pcb();
    uint8_t* w = reinterpret_cast<uint8_t*>(pc);
    int16_t n;
    std::memcpy(&n, w + 0xC, 2);
    PIB* p = pib_no(n);
    if (!p) return;
    uint16_t mask, word;
    std::memcpy(&mask, w + 0xE, 2);
    std::memcpy(&word, &p->flags2, 2);
    word = and_op ? uint16_t(word & mask) : uint16_t(word | mask);
    std::memcpy(&p->flags2, &word, 2);
    std::memcpy(w + 0xE, &word, 2);
}

// The answer overwrites the halfword that brought in the process number, so a service must read
// that number before it answers.
void answer(int16_t v) { std::memcpy(reinterpret_cast<uint8_t*>(mon::pcb()) + 0xE, &v, 2); }

QCB* chosen_queue(PIB* p, bool feed) {
    QCB* q = reinterpret_cast<QCB*>(p->qcb);
    if (!q) return nullptr;
    return feed ? reinterpret_cast<QCB*>(q->feed) : q;
}

}  // namespace

extern "C" {

// Services 24 and 25: the word of flags2 and flags3 of a process's PIB ANDed or ORed with the
// second half of PCB::acc_lo.
void r_tcb_and(vregs*) { tcb_op(true); }
void r_tcb_ior(vregs*) { tcb_op(false); }

void r_sio_number(vregs* r) {
    if (addr_reg* second = reinterpret_cast<addr_reg*>(r->r8))
        *reinterpret_cast<uint8_t*>(second->addr) = 0xFF;
}

// Answers are 0 for done, -1 for no such process, -2 for no table address or a table without its
// mark, and -3 for a refused caller or a missing queue. Function 2 removes, 3 removes from both
// queues, 4 changes the wait, and other values install.
void r_kb_set(vregs* r) {
    const uint8_t* w = reinterpret_cast<const uint8_t*>(mon::pcb());
    int16_t n;
    std::memcpy(&n, w + 0xE, 2);
    const int fn = w[0xC];
    const bool feed = w[0xD] != 0;
    uint32_t wait;
    std::memcpy(&wait, w + 8, 4);
    PIB* p = pib_no(n);
    if (!p) { answer(-1); return; }
    if (p != mon::own_pib() && !qcb_control_path()) { answer(-3); return; }
    QCB* q = chosen_queue(p, feed);
    if (!q) { answer(-3); return; }
    // Removal covers the process's own queue and its feed, whichever the request chose. The chosen
    // one must still exist, or the call has already ended with -3.
    if (fn == 3) {
        kb_remove(reinterpret_cast<QCB*>(p->qcb));
        if (QCB* f = chosen_queue(p, true)) kb_remove(f);
        answer(0);
        return;
    }
    // Stored without conversion, because kb_wait is kept in the caller's word form and its readers
    // convert it. kb_install below takes the converted number instead.
    if (fn == 4) { q->kb_wait = wait; answer(0); return; }
    if (fn == 2) { kb_remove(q); answer(0); return; }
    addr_reg* first = reinterpret_cast<addr_reg*>(r->r9);
    addr_reg* second = reinterpret_cast<addr_reg*>(r->r8);
    uint8_t* table = first ? reinterpret_cast<uint8_t*>(first->addr) : nullptr;
    uint8_t* alt = second ? reinterpret_cast<uint8_t*>(second->addr) : nullptr;
    if (!table) { answer(-2); return; }
    answer(int16_t(kb_install(q, table, alt, mon::ws(wait))));
}

// Functions 1 and 2 install, 3 and 4 remove; the even ones act on the feed, the odd ones on the
// process's own queue. Refusals here answer 4 or 7, which stay distinct from the 1, 9, 2 and 8 of
// the install and remove calls.
void r_set_iomap(vregs* r) {
    const uint8_t* w = reinterpret_cast<const uint8_t*>(mon::pcb());
    int16_t n, fn;
    std::memcpy(&n, w + 0xE, 2);
    std::memcpy(&fn, w + 0xA, 2);
    const MCB* m = mon::mcb();
    // Negative numbers are turned away here, since pib_no would take them as the calling process.
    if (n < 0 || n >= m->nlines) { answer(4); return; }
    PIB* p = pib_no(n);
    if (!p || !p->qcb) { answer(4); return; }
    if (fn < 1 || fn > 4) { answer(7); return; }
    if (p != mon::own_pib() && !qcb_control_path()) { answer(4); return; }
    QCB* q = chosen_queue(p, fn == 2 || fn == 4);
    if (!q) { answer(4); return; }
    if (fn <= 2) {
        addr_reg* second = reinterpret_cast<addr_reg*>(r->r8);
        if (!second) { answer(7); return; }
        answer(int16_t(iomap_install(q, reinterpret_cast<uint8_t*>(second->addr))));
    } else {
        answer(int16_t(iomap_remove(q)));
    }
}

}  // extern "C"
