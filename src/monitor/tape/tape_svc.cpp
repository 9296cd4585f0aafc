// The services of the virtual code that select, describe and list tape units (5 set_fpy, 9 fd_inq,
// 49 list_dev_uex, 50 set_dev_uex), and the disk-error record that the frame fault fills (hd_err).
// Their operands and answers are bytes of the PCB's acc_lo (its first two bytes letters, its second
// half a 16-bit word).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/tape/tape.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/sdata.h"

namespace tape {

namespace {

constexpr size_t kPcbLetter1 = 0x0C, kPcbLetter2 = 0x0D;
constexpr int kListEnd = 3936;             // the listing must start before this byte of its frame
constexpr int16_t kNoUnitCode = -3;
constexpr uint8_t kEventDiskError = 9;

uint8_t* pcb_bytes() { return reinterpret_cast<uint8_t*>(mon::pcb()); }
void set_word(int16_t v) { set_pcb_word(v); }
int16_t word() {
    int16_t v;
    std::memcpy(&v, pcb_bytes() + kPcbWord, 2);
    return v;
}

// Two letters of a volume-size class: class 0 "B4", 1 "AH", 2 "B3", 3 "AS", 4 "B5", 7 "Ap".
struct class_letters { int cls; char a, b; };
constexpr class_letters kLetters[] = {{0, 'B', '4'}, {1, 'A', 'H'}, {2, 'B', '3'}, {3, 'A', 'S'},
                                      {4, 'B', '5'}, {7, 'A', 'p'}};

// The class that two letters of set_fpy select, or -1.
int class_of(char a, char b) {
    if (b == 'X') return 7;
    if (a == 'A') return b == 0 || b == 'H' ? 1 : b == 'L' ? 2 : b == 'S' ? 3 : -1;
    if (a == 'B') return b == 0 || b == 'H' ? 0 : b == 'L' ? 2 : -1;
    return -1;
}

// One unit's line of list_dev_uex into out; bytes written.
int list_unit(const tape_cb* t, char* out, size_t room) {
    const PIB* owner = reinterpret_cast<const PIB*>(t->owner);
    const char vm = char(mk::VM);
    int n = snprintf(out, room, "%02X%c%02X%s%s%s%c%04X%c%s", t->type, vm, t->opt & kOptClass,
                     t->opt & kOptL ? "L" : "", t->opt & kOptR ? "R" : "", t->opt & kOptS ? "S" : "", vm,
                     owner ? owner->pnum : 0, vm, t->name ? t->name : "");
    if (t->type == T_COMP && n > 0 && size_t(n) < room)
        n += snprintf(out + n, room - size_t(n), "%c%08X", vm, ws(t->recsz));
    return n;
}

}  // namespace

void set_fpy() {
    uint8_t* p = pcb_bytes();
    const int cls = class_of(char(p[kPcbLetter1]), char(p[kPcbLetter2]));
    int code = 0;
    tape_cb* t = cls < 0 ? nullptr : set_dev(T_FILE, 0, cls, &code);
    if (t) {
        set_ws(t->blocks, 0);
        t->nbuf = 0;
    }
    set_word(t ? 0 : 1);
}

void fd_inq() {
    const tape_cb* t = reinterpret_cast<const tape_cb*>(mon::mcb()->tcb);
    if (!t) return;
    for (const auto& l : kLetters) {
        if (l.cls != (t->opt & kOptClass)) continue;
        pcb_bytes()[kPcbLetter1] = uint8_t(l.a);
        pcb_bytes()[kPcbLetter2] = uint8_t(l.b);
    }
}

void set_dev_uex(tape_req* rq) {
    const int n = pcb_bytes()[kPcbWord];
    int code = 0;
    if (!rq->tcb) {
        tape_cb* t = unit_at(n) ? set_dev(-1, n, 0, &code) : nullptr;
        if (!unit_at(n)) code = kNoUnitCode;
        if (t) rq->tcb = reinterpret_cast<uint64_t>(t);
    }
    set_word(int16_t(code));
}

void list_dev_uex(uint8_t* out) {
    *out = mk::SM;
    const int n = word();
    int16_t answer = int16_t(nunits());
    if (n < 0) return;
    if (n >= nunits()) answer = -1;
    else if ((reinterpret_cast<uintptr_t>(out) & 0xFFF) >= uintptr_t(kListEnd)) answer = -2;
    if (answer < 0) return set_word(answer);
    const size_t room = 4000 - (reinterpret_cast<uintptr_t>(out) & 0xFFF) - 2;
    int k = list_unit(unit_at(n), reinterpret_cast<char*>(out) + 1, room);
    if (k < 0 || size_t(k) >= room) k = int(room) - 1;
    out[1 + k] = mk::SM;
    set_word(answer);
}

void hd_err(const disk_request* q, const DCB* d) {
    sleep(1);
    MCB* m = mon::mcb();
    uint8_t* rec = reinterpret_cast<uint8_t*>(m->frame14_area);
    if (rec) {
        std::memset(rec, 0, 0x0B);
        rec[0] = uint8_t(q->status);
        rec[1] = uint8_t(d->fd_off);
        std::memcpy(rec + 6, q, 4);
        rec[0x0A] = q->direction == 0 ? 1 : 0;
    }
    PIB* p = int16_t(gmpcb.line) >= 0 ? mon::own_pib() : reinterpret_cast<PIB*>(m->pib_table);
    if (p) p->event = uint8_t((p->event & q4::kPibTermMask) | kEventDiskError);
    gmpcb.dsp[2] |= q4::kD2Slice;
}

}  // namespace tape

using namespace tape;

extern "C" {
void r_set_fpy(vregs*) { set_fpy(); }
void r_fd_inq(vregs*) { fd_inq(); }
void r_set_dev_uex(vregs* r) { set_dev_uex(reinterpret_cast<tape_req*>(r->r10)); }
void r_list_dev_uex(vregs* r) {
    list_dev_uex(reinterpret_cast<uint8_t*>(r->r11));
    if (r->r9) reinterpret_cast<addr_reg*>(r->r9)->flags |= q4::kRegModified;
}
}  // extern "C"
