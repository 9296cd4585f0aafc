// Tape units: the TCB array and its set-up at boot, the tape buffers, the choice of a unit for a
// process, the host functions that list and change units, the device call that dispatches a request
// to its driver, and the detach of a unit.
//
// Contract: a unit is taken only when it is free or its owner is gone; another process's unit is
// released only by asking the owner to detach it itself. The device call aborts (code 7) only for an
// unknown call byte, a device type without a driver or a machine without units.
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/pool.h"
#include "monitor/sysctl.h"
#include "monitor/tape/tape.h"
#include "monitor/vregs.h"
#include "q4/daemon_msg.h"
#include "q4/einfo.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/sdata.h"
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace tape {

namespace {

constexpr int kDetachTries = 3;
constexpr int kCloseTries = 9;
constexpr uint8_t kReasonDetach = q4::kWakeTapeDetach;
constexpr int kEventDetach = 4;
constexpr int kSigDetach = 12;
constexpr int kListEnd = 3936;                // list_dev_uex: the output must start before this byte
constexpr uint16_t kVolBlocks[8] = {2880, 2400, 1440, 720, 5760, 0, 0, 0};

MCB* m() { return mon::mcb(); }

const tape_entry* config_entry(int n) {
    const tape_entry* tt = reinterpret_cast<const tape_entry*>(m()->tape_table);
    return tt && n >= 0 && n < nunits() ? tt + n : nullptr;
}

// The restore unit's block; the MCB word is not 8-byte aligned, so it is read and written by value.
tape_cb* current() { return reinterpret_cast<tape_cb*>(m()->tcb); }
void set_current(tape_cb* t) { m()->tcb = reinterpret_cast<uint64_t>(t); }

}  // namespace

tape_cb* units() { return reinterpret_cast<tape_cb*>(m()->device_table); }
int nunits() {
    int n = m()->ntapes;
    return units() ? (n < mon::kDeviceRecords ? n : mon::kDeviceRecords) : 0;
}
tape_cb* unit_at(int n) { return n >= 0 && n < nunits() ? units() + n : nullptr; }
uint8_t& mcb_byte(size_t off) { return reinterpret_cast<uint8_t*>(m())[off]; }

void set_pcb_word(int16_t v) {
    if (gmpcb.reg[0].addr) std::memcpy(reinterpret_cast<uint8_t*>(mon::pcb()) + kPcbWord, &v, 2);
}

int tp_getbufsz() { return kBufSize; }

int tp_getbuf(tape_cb* t) {
    t->buf = static_cast<uint8_t*>(malloc(kBufSize));
    if (t->buf) return 1;
    mon::logerr(q4::kLogTapeNoBuffer, nullptr, 0);
    if (m()->area_24c && !mcb_byte(kMcbEmergLent)) {
        mcb_byte(kMcbEmergLent) = 1;
        t->emerg = 1;
        t->buf = reinterpret_cast<uint8_t*>(m()->area_24c);
        return 1;
    }
    return 0;
}

void tp_freebuf(tape_cb* t) {
    if (t->emerg) mcb_byte(kMcbEmergLent) = 0;
    else free(t->buf);
    t->buf = nullptr;
    t->emerg = 0;
}

int buf_blocks(const tape_cb* t) { return (t->emerg ? kEmergSize : kBufSize) / kBlock; }

// ---- set-up

void tcb_devinit(tape_cb* t) {
    if (t->type != T_FILE && t->type != T_STREAM && t->type != T_COMP) return;
    op_ctx c{t, nullptr, nullptr};
    fd_init(c, OP_INIT);
}

void tcb_init() {
    mcb_byte(kMcbEmergLent) = 0;
    const tape_entry* cfg = reinterpret_cast<const tape_entry*>(m()->tape_table);
    const tape_entry* boot = reinterpret_cast<const tape_entry*>(m()->tape_table2);
    if (!cfg) return;
    for (int i = 0; i < nunits(); ++i) {
        tape_cb* t = units() + i;
        const tape_entry& d = cfg[i];
        std::memset(t, 0, sizeof *t);
        t->name = d.name;
        t->type = d.type;
        t->opt = d.opt;
        t->aux = reinterpret_cast<uint64_t>(d.aux);
        set_ws(t->recsz, uint32_t(d.recsz));
        t->unit = uint16_t(i);
        if (d.type == T_COMP && d.recsz >= kVolThreshold) set_ws(t->volsize, uint32_t(d.recsz) * kVolMult);
        tcb_devinit(t);
        if (&d != boot) continue;
        uint16_t type = d.type == 5 ? 3 : d.type, id, num = uint16_t(i + 1);
        std::memcpy(&id, reinterpret_cast<uint8_t*>(t) + 0x26, 2);
        std::memcpy(&mcb_byte(kMcbBootType), &type, 2);
        std::memcpy(&mcb_byte(kMcbBootId), &id, 2);
        std::memcpy(&mcb_byte(kMcbBootUnit), &num, 2);
        if (m()->restoreopt == kRestoreFile) set_current(t);
    }
}

void fd_init(op_ctx& c, int) {
    set_ws(c.t->capacity, kVolBlocks[c.t->opt & kOptClass]);
    set_ws(c.t->blocks, 0);
    c.t->nbuf = 0;
}

// ---- owners

bool owned_by_me(const tape_cb* t) { return t->owner && t->owner == gmpcb.pib; }

bool owner_alive(const tape_cb* t) {
    const MCB* mm = m();
    const PIB* first = reinterpret_cast<const PIB*>(mm->pib_table);
    const PIB* p = reinterpret_cast<const PIB*>(t->owner);
    if (p == reinterpret_cast<const PIB*>(gmpcb.pib)) return true;
    if (!first || p < first || p >= first + mm->npibs) return false;
    if ((reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(first)) % sizeof(PIB)) return false;
    return p->pid != 0 && !mon::process_gone(p->pid);
}

void close_unit(tape_cb* t) {
    // A helper unit has no descriptor here: its helper holds the device.
    if (is_helper_unit(t)) {
        if (t->volsize && tape_up.helper_shutdown) tape_up.helper_shutdown(t);
        t->fd = 0;
        return;
    }
    if (t->fd > 0)
        for (int i = 0; close(t->fd) != 0 && errno == EINTR && i < kCloseTries; ++i) {}
    t->fd = 0;
}

// ---- unit selection

tape_cb* set_dev(int type, int num, int cls, int* code) {
    *code = 0;
    tape_cb* cur = current();
    if (cur && owned_by_me(cur)) {
        tp_freebuf(cur);
        close_unit(cur);
        cur->owner = 0;
    }
    tape_cb* t = nullptr;
    if (type < 0) {
        t = unit_at(num);
    } else {
        for (int i = 0; i < nunits() && !t; ++i) {
            tape_cb* u = units() + i;
            if (u->type == type && (type != T_FILE || (u->opt & kOptClass) == cls)) t = u;
        }
        if (!t) *code = -3;
    }
    if (t && t->owner && owner_alive(t)) {
        *code = -1;
        t = nullptr;
    } else if (t) {
        if (t->owner && t->buf) t->buf = nullptr;  // a gone owner's buffer was its own memory
        t->emerg = 0;
        if (!tp_getbuf(t)) {
            *code = -2;
            t = nullptr;
        } else {
            t->owner = gmpcb.pib;
            t->status |= S_LOAD;
        }
    }
    set_current(t);
    return t;
}

int get_dev() {
    tape_cb* t = current();
    return t ? t->unit : -1;
}

int setdevice(int n) {
    if (n < 0) return get_dev();
    int code;
    return set_dev(-1, n, 0, &code) ? 1 : 0;
}

// ---- listing and changing units

namespace {

// A name field of chgdevice: up to the next attribute or segment mark or the NUL.
int name_field(const char*& p, char* out, int room) {
    int n = 0;
    while (p[n] && uint8_t(p[n]) != mk::AM && uint8_t(p[n]) != mk::SM) ++n;
    if (n > room) return -4;
    if (n) {
        std::memcpy(out, p, size_t(n));
        out[n] = 0;
    }
    p += n;
    return n ? 1 : 0;
}

// A hexadecimal field; 1 with *v set, 0 empty, -5 a character that is no hexadecimal digit.
int hex_field(const char*& p, uint32_t* v) {
    uint32_t x = 0;
    int n = 0;
    for (; *p && uint8_t(*p) != mk::AM; ++p, ++n) {
        const char ch = *p;
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) return -5;
        x = x * 16 + uint32_t(d);
    }
    if (n) *v = x;
    return n ? 1 : 0;
}

// The five fields into copies of the unit's values, so a refused text changes nothing.
int parse_change(const char* p, char* name, char* aux, uint32_t* vals) {
    for (int field = 0; field < 5 && *p; ++field) {
        int r = field == 0 ? name_field(p, name, kMaxName)
              : field == 4 ? name_field(p, aux, kMaxAux) : hex_field(p, &vals[field - 1]);
        if (r < 0) return r;
        if (uint8_t(*p) == mk::AM) ++p;
        else if (*p && field != 0 && field != 4) return -5;
        else if (*p) ++p;   // a segment mark after a name
    }
    return 0;
}

}  // namespace

int chgdevice(int argc, const char* text, int unit) {
    if (argc != 2) return -1;
    if (unit < 0) unit = 0;
    tape_cb* t = unit_at(unit);
    if (!t) return -2;
    const bool helper = is_helper_unit(t);
    if (t->fd > 0 || (helper && t->volsize)) {
        if (t->owner && !owned_by_me(t) && owner_alive(t)) return -3;
        if (!helper && close(t->fd) != 0 && errno != EINTR) return -3;
        if (helper) close_unit(t);
        t->fd = 0;
    }
    char name[kMaxName + 1] = {}, aux[kMaxAux + 1] = {};
    uint32_t vals[3] = {t->type, t->opt, ws(t->recsz)};
    int r = parse_change(text, name, aux, vals);
    if (r) return r;
    // Changed names are kept in the configuration's text areas (64 bytes each), which hold any
    // name within the limits above.
    if (name[0] && t->name) std::memcpy(t->name, name, sizeof name);
    char* a = reinterpret_cast<char*>(t->aux);
    if (aux[0] && a && t->curop != OP_DETACH) std::memcpy(a, aux, sizeof aux);
    t->type = uint8_t(vals[0]);
    t->opt = uint8_t(vals[1]);
    set_ws(t->recsz, vals[2]);
    if (t->type == T_COMP) {
        set_ws(t->volsize, vals[2] >= uint32_t(kVolThreshold) ? vals[2] * kVolMult : 0);
        set_ws(t->volleft, 0);
        set_ws(t->volnum, 0);
    }
    tcb_devinit(t);
    return 0;
}

int listdev(char* out, size_t room) {
    if (!out || !room) return nunits();
    size_t at = 0;
    out[0] = 0;
    for (int i = 0; i < nunits(); ++i) {
        const tape_cb* t = units() + i;
        // Whole entries only: one that does not fit (with the NUL after it) is left out.
        char entry[kMaxName + 32];
        const int n = snprintf(entry, sizeof entry, "%s%c%d%c%02X%c%08X%c", t->name ? t->name : "", char(mk::VM),
                               t->type, char(mk::VM), t->opt, char(mk::VM), ws(t->recsz), char(mk::AM));
        if (n < 0 || size_t(n) >= sizeof entry || size_t(n) >= room - at) break;
        std::memcpy(out + at, entry, size_t(n) + 1);
        at += size_t(n);
    }
    return nunits();
}

// ---- detach

void tp_logerr(int op, const tape_cb* t) {
    const uint16_t v[3] = {uint16_t(op), t->unit, t->err};
    uint8_t rec[6];
    for (int i = 0; i < 3; ++i) {
        rec[2 * i] = uint8_t(v[i] >> 8);
        rec[2 * i + 1] = uint8_t(v[i]);
    }
    mon::logerr(q4::kLogTapeError, rec, sizeof rec);
}

namespace {

tape_cb* unit_of_line(int line1) {
    const PIB* first = reinterpret_cast<const PIB*>(m()->pib_table);
    if (!first || line1 <= 0 || line1 > m()->npibs) return nullptr;
    const uint64_t pib = reinterpret_cast<uint64_t>(first + line1 - 1);
    for (int i = 0; i < nunits(); ++i)
        if (units()[i].owner == pib) return units() + i;
    return nullptr;
}

// Asks the live owner to detach the unit itself; true once it has no owner.
bool ask_owner(tape_cb* t) {
    PIB* p = reinterpret_cast<PIB*>(t->owner);
    for (int i = 0; i < kDetachTries; ++i) {
        t->curop = OP_DETACH;
        p->reply = kReasonDetach;
        p->event = uint8_t((p->event & q4::kPibTermMask) | kEventDetach);
        if (send_msg(q4::kSigSignal, kSigDetach, p->pnum) != 0) break;
        sleep(1);
        if (!t->owner) return true;
    }
    return false;
}

}  // namespace

void tp_det(op_ctx& c) {
    tape_cb* t = nullptr;
    if (c.rq && c.rq->tcb) {
        t = reinterpret_cast<tape_cb*>(c.rq->tcb);
        c.rq->tcb = 0;
    } else {
        set_pcb_word(0);
        if (c.rq) {
            t = unit_of_line(c.rq->line1);
            c.rq->line1 = 0;
        }
    }
    if (!t) return;
    if (is_helper_unit(t)) close_unit(t);
    if (t->owner && !owned_by_me(t) && owner_alive(t)) {
        if (!ask_owner(t)) {
            tp_logerr(OP_DETACH, t);
            set_pcb_word(-1);
        }
        return;
    }
    if (t->fd > 0) {
        int i = 0;
        while (close(t->fd) != 0 && errno == EINTR && ++i < kCloseTries) {}
        if (i >= kCloseTries) return set_pcb_word(-1);
        if (t->type == T_COMP && t->aux) waitpid(pid_t(t->aux), nullptr, WNOHANG);
    }
    t->fd = 0;
    if (t->buf) tp_freebuf(t);
    t->owner = 0;
    t->status &= uint8_t(~S_DONE);
    if (c.rq) c.rq->status &= uint8_t(~S_DONE);
}

void tp_detu() {
    for (int i = 0; i < nunits(); ++i) {
        tape_cb* t = units() + i;
        if (!owned_by_me(t) || t->curop != OP_DETACH) continue;
        close_unit(t);
        if (t->buf) tp_freebuf(t);
        if (const tape_entry* d = config_entry(i)) {
            t->name = d->name;
            set_ws(t->recsz, uint32_t(d->recsz));
            t->type = d->type;
            t->opt = d->opt;
            t->aux = reinterpret_cast<uint64_t>(d->aux);
        }
        t->err = 0;
        t->owner = 0;
        t->status &= uint8_t(~S_DONE);
    }
}

// ---- the device call

tape_cb* pick_unit(tape_req* rq) {
    if (rq->tcb) {
        set_current(nullptr);
        return reinterpret_cast<tape_cb*>(rq->tcb);
    }
    if (current()) return current();
    if (!nunits()) return nullptr;
    set_current(units());
    return units();
}

bool tape_call(uint8_t call, tape_req* rq, uint8_t* data) {
    if (call != kCallStatus && call != kCallStart) return false;
    tape_cb* t = pick_unit(rq);
    if (!t) return false;
    int op = OP_STAT;
    if (call == kCallStart) {
        rq->status &= uint8_t(~(S_DONE | S_XFER | S_DEVERR | S_MARK | S_LOAD | S_EOV));
        op = rq->op & 0x0F;
        t->lastop = t->curop;
        t->curop = uint8_t(op);
        t->err = 0;
    }
    const op_fn* vec = nullptr;
    switch (rq->dev & 0x0F) {
    case T_FILE: vec = file_ops; break;
    case T_STREAM: vec = stream_ops; break;
    case T_COMP: vec = comp_ops; break;
    case 3: case 4: case 5: case 6: break;
    default: return false;
    }
    op_ctx c{t, rq, data};
    if (!vec) {
        if (op == OP_DETACH) tp_det(c);
        else if (tape_up.helper_call) tape_up.helper_call(op, t, rq, data, mon::pcb());
        return true;
    }
    if (vec[op]) vec[op](c, op);
    return true;
}

}  // namespace tape

extern "C" {

tape_upcalls tape_up;

void r_tape_dev(vregs* r) {
    const uint8_t call = gmpcb.work[2];
    tape_req* rq = reinterpret_cast<tape_req*>(r->r10);
    if (!tape::tape_call(call, rq, reinterpret_cast<uint8_t*>(r->r11))) mon::err7(r);
}

}  // extern "C"
