// The virtual code's doors to the locks between processes, one branch-table slot each: memory locks
// that keep a frame's buffer resident (frm_lock, frm_plock, frm_unlock), write holds that keep a
// frame from the writers during a change in several steps (hold_r, release_r), word locks (a 16-bit
// owner word anywhere in a frame, and its durable form with a boot stamp: lock_r, lock_d_r, unlock_r,
// unlock_t), and the doors of the group and item locks, whose rules are glock.cpp's and ilock.cpp's
// (one implementation behind both doors, so a lock taken through either is seen by the other).
//
// Operands as the virtual code passes them: r9 is the address register naming the frame or the lock
// word (its register is attached first when it is not); rdx is the accumulator (a PIB index, negative
// for the own process, or for a word lock whether to sleep before a refusal); r11 is the argument
// address (a level byte, an entry number word, or unlock_t's lock word); for the item locks r8's
// register points one byte before the item id. A request's success skips the 5-byte jump after the
// call (the write holds: the 2-byte one); a refusal returns to it. No door waits for a lock.
//
// Word locks hold the owner's line + 1 (PIB::pnum) and are taken under the machine-wide latch
// MCB::pib_lock, whose holder never waits (a busy latch is a refusal). A word naming a line whose
// process is gone is taken over, and so is the latch (it holds its holder's mark), so a process
// killed while it holds either never blocks the machine. The memory locks and write holds set here
// are recorded with their owner (locks_owner.cpp) and given back when the owner's process is gone.
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

using namespace mon;

extern "C" {
void r_frm_lock(vregs*); void r_frm_plock(vregs*); void r_frm_unlock(vregs*);
void r_hold_r(vregs*); void r_release_r(vregs*);
void r_lock_r(vregs*); void r_lock_d_r(vregs*); void r_unlock_r(vregs*); void r_unlock_t(vregs*);
void r_gl_lock_r(vregs*); void r_gl_lock_ri(vregs*); void r_gl_lock_u(vregs*);
void r_gl_unlock_r(vregs*); void r_gl_unlock_u(vregs*); void r_gl_unlock_rx(vregs*); void r_gl_unlock_ux(vregs*);
void r_gl_local_info(vregs*);
void r_ilock(vregs*); void r_iunlock(vregs*); void r_il_info(vregs*); void r_iunlock_a(vregs*); void r_ilock_mv(vregs*);
}

namespace {

// PCB fields of the lock doors.
constexpr size_t kPcbStamp24Hi = 0x50;     // byte: bits 23..16 of the stamp's added value
constexpr size_t kPcbStampOpts = 0x51;     // bit 2: add the 24-bit value; bit 0: ids compared exactly
constexpr size_t kPcbStamp24Lo = 0x52;     // word: bits 15..0 of the stamp's added value
constexpr size_t kPcbStampBase = 0x54;     // ws dword: the stamp of a group lock
constexpr size_t kPcbResultWord = 0x0E;    // word: a durable lock's answer; a conflicting item owner
constexpr size_t kPcbReportDword = 0x0C;   // ws dword: the group-lock report's FID (or 1/0)
constexpr size_t kPcbReportStamp = 0x08;   // ws dword: the reported slot's stamp
constexpr size_t kPcbReportKind = 0x28;    // byte: kind of group lock; item lock flags
constexpr size_t kPcbReportLevel = 0x29;   // byte: program level of the reported lock
constexpr size_t kPcbReleaseMode = 0x25;   // bit 0: an item-lock request releases instead of taking
constexpr size_t kPcbOwnLock = 0x2CC;      // bit 7 own item lock found; bit 2 keep it in release mode
constexpr size_t kPcbFile1 = 0x3DC;        // ws dword: first file-identification value
constexpr size_t kPcbFile2 = 0x3E0;        // dword: second file-identification value
constexpr size_t kPcbKeyFlags = 0x3E8;     // bit 7 kept with an item lock
constexpr size_t kPcbLockDay = 0xF08;      // ws dwords: the reported item lock's day and time
constexpr size_t kPcbLockMs = 0xF0C;
constexpr size_t kPcbMemLocked = 0x7C8;    // qword: header of the frame memory-locked last
constexpr uint8_t kStampAdd = 0x04, kExactIds = 0x01, kReleaseBit = 0x01, kKeepOwn = 0x04, kOwnFound = 0x80;
constexpr uint8_t kKeyFlagKept = 0x80;
constexpr uint8_t kWriteHeld = q4::kWriteStateHeld, kBeingWritten = q4::kWriteStateWriting;
constexpr int kLevelMask = 0x0F;
constexpr int16_t kRenewed = 0, kHeldAlready = -1;                  // durable lock answers

uint8_t* pcb_at(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
void put16(size_t off, int16_t v) { std::memcpy(pcb_at(off), &v, 2); }
uint16_t get16(size_t off) { uint16_t v; std::memcpy(&v, pcb_at(off), 2); return v; }
int level_now() { return pcb()->level & kLevelMask; }
int32_t acc(const vregs* r) { return int32_t(uint32_t(r->rdx)); }
const uint8_t* arg_at(const vregs* r) { return reinterpret_cast<const uint8_t*>(r->r11); }
uint16_t arg_word(const vregs* r) { uint16_t v; std::memcpy(&v, arg_at(r), 2); return v; }
void skip_near(vregs* r) { r->ret += vcode::kJmpNearLen; }
void skip_short(vregs* r) { r->ret += vcode::kJmpShortLen; }

addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }
// The frame of r9's register, attached first when it is not (which may fault the frame in).
buffer_header* frame_reg(vregs* r) {
    addr_reg* a = areg(r->r9);
    if (!(a->flags & q4::kRegAttached)) attach(a);
    return hdr(a->header);
}

// ---- memory locks and write holds ----

void clear_lockf(buffer_header* h, uint8_t bit) { __atomic_fetch_and(&h->lockf, uint8_t(~bit), __ATOMIC_SEQ_CST); }
bool busy(const buffer_header* h) { return __atomic_load_n(&h->busy, __ATOMIC_ACQUIRE) != 0; }

void memory_lock(vregs* r, uint8_t bit) {
    buffer_header* h = frame_reg(r);
    const uint8_t before = __atomic_fetch_or(&h->lockf, bit, __ATOMIC_SEQ_CST);
    mlock_record(h, bit, before);
    std::memcpy(pcb_at(kPcbMemLocked), &h, sizeof h);
}

// The hold ends with the buffer modified, for the next pass: the frame goes to the disk with the
// other frames of the change the hold covered, never alone.
void end_hold(buffer_header* h) {
    h->modified = 1;
    if (h->wstate == kWriteHeld) h->wstate = q4::kWriteStateNone;
    clear_lockf(h, q4::kLockWriteHold);
}

// ---- word locks ----

uint16_t me() { return own_pib()->pnum; }

// The owner named by a lock word is gone: its process left its line or no longer exists.
bool owner_gone(uint16_t owner) {
    if (owner == 0 || owner == me()) return false;
    PIB* p = pib_at(int(owner) - 1);
    return p && holder_gone(p);
}

bool latch_take() { return gmpcb.nolock || word_latch_try(); }
void latch_give() {
    if (!gmpcb.nolock) word_latch_free();
}

// The word at the register, which must lie in the frame's data with `extra` bytes after it.
uint16_t* lock_word(vregs* r, int extra) {
    buffer_header* h = frame_reg(r);
    addr_reg* a = areg(r->r9);
    const int64_t d = int64_t(a->addr - h->buffer);
    if (d < 0 || d + 2 + extra > q4::kFrameData) err7(r);
    return reinterpret_cast<uint16_t*>(a->addr);
}

enum take_result { TAKEN, REFUSED, RACE_LOST };

// Stores the own line into a free word (or one whose owner is gone) under the latch.
take_result take_word(uint16_t* w) {
    uint16_t cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (cur != 0 && !owner_gone(cur)) return REFUSED;
    if (!latch_take()) return REFUSED;
    const uint16_t seen = cur;
    const bool ok = __atomic_compare_exchange_n(w, &cur, me(), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    latch_give();
    if (ok || cur == me()) return TAKEN;
    if (seen == 0 && !gmpcb.nolock) return RACE_LOST;
    if (gmpcb.nolock) {   // a process without locking keeps the word whoever holds it
        __atomic_store_n(w, me(), __ATOMIC_RELEASE);
        return TAKEN;
    }
    return REFUSED;
}

void word_won(vregs* r) {
    gmpcb.lock_retry = 100;
    areg(r->r9)->flags |= q4::kRegModified;
    skip_near(r);
}

// A refusal: counted, and with a zero accumulator a 50 ms sleep before the virtual code goes on.
void word_refused(vregs* r, uint32_t& counter, take_result why) {
    ws_inc(counter);
    PCB* pc = pcb();
    --pc->wlocks;
    if (why == RACE_LOST && gmpcb.lock_retry > -1) --gmpcb.lock_retry;
    if (acc(r) == 0) sleep50();
}

uint8_t durable_stamp() { return uint8_t((mcb()->generation << 4) | level_now()); }
bool stamp_of_this_boot(uint8_t s) { return (s >> 4) == 0 || (s >> 4) == (mcb()->generation & 0x0F); }

void durable_won(vregs* r, uint8_t* stamp, int16_t answer) {
    *stamp = durable_stamp();
    put16(kPcbResultWord, answer);
    word_won(r);
}

// A word held by another line: a stamp of an earlier boot is stale and the lock is taken over.
bool take_stale(uint16_t* w, const uint8_t* stamp) {
    uint16_t cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (cur == 0 || cur == me() || stamp_of_this_boot(*stamp)) return false;
    return __atomic_compare_exchange_n(w, &cur, me(), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// ---- group and item locks ----

uint32_t group_stamp() {
    uint32_t s = q4::get_hw(pcb_at(kPcbStampBase));
    if (*pcb_at(kPcbStampOpts) & kStampAdd) s += uint32_t(*pcb_at(kPcbStamp24Hi)) << 16 | get16(kPcbStamp24Lo);
    return s;
}

typedef int (*grp_op)(buffer_header*, int, uint32_t);
void group_request(vregs* r, grp_op op) {
    if (op(frame_reg(r), level_now(), group_stamp()) == GL_GRANTED) skip_near(r);
}

// Another PIB named by the accumulator: its locks are released only when its process is gone.
PIB* release_pib(const vregs* r) {
    const int32_t n = acc(r);
    PIB* p = pib_at(n);
    if (!p || (n >= 0 && p != own_pib() && (!holder_gone(p) || line_kept(p)))) return nullptr;
    return p;
}

// The item id one byte after the address of r8's register; none when r8 is R8's own block (the
// virtual code's way of passing no operand).
const uint8_t* item_id(const vregs* r, int* len) {
    *len = 0;
    if (r->r8 == uint64_t(reg(8))) return nullptr;
    const addr_reg* a = areg(r->r8);
    const uint8_t* id = reinterpret_cast<const uint8_t*>(a->addr + 1);
    const int64_t d = int64_t(a->addr + 1 - hdr(a->header)->buffer);
    *len = d >= 0 && d < q4::kFrameData ? int(q4::kFrameData - d) : 0;
    return id;
}

ilock_key key_from_pcb(const uint8_t* id, int len) {
    ilock_key k{};
    k.file1 = q4::get_hw(pcb_at(kPcbFile1));
    std::memcpy(&k.file2, pcb_at(kPcbFile2), 4);
    k.id = id;
    k.idlen = len;
    k.exact = (*pcb_at(kPcbStampOpts) & kExactIds) != 0;
    k.flags = *pcb_at(kPcbKeyFlags) & kKeyFlagKept;
    return k;
}

}  // namespace

extern "C" {

void r_frm_lock(vregs* r) { memory_lock(r, q4::kLockInMemory); }
void r_frm_plock(vregs* r) { memory_lock(r, q4::kLockPrivate); }
void r_frm_unlock(vregs* r) {
    buffer_header* h = frame_reg(r);
    clear_lockf(h, q4::kLockInMemory);
    mlock_unrecord(h, q4::kLockInMemory);
}

void r_hold_r(vregs* r) {
    buffer_header* h = frame_reg(r);
    if (busy(h)) return sleep50();
    disable_sem();
    const uint8_t before = __atomic_fetch_or(&h->lockf, q4::kLockWriteHold, __ATOMIC_SEQ_CST);
    hold_record(h, (before & q4::kLockWriteHold) != 0);
    if (h->wstate == kBeingWritten) {
        // A writer has it on its way to the disk: the hold is asked for again after it.
        enable_sem();
        return sleep50();
    }
    h->wstate = kWriteHeld;
    enable_sem();
    skip_short(r);
}

void r_release_r(vregs* r) {
    buffer_header* h = frame_reg(r);
    if (busy(h)) return sleep50();
    end_hold(h);
    hold_unrecord(h);
    skip_short(r);
}

void r_lock_r(vregs* r) {
    uint16_t* w = lock_word(r, 0);
    if (__atomic_load_n(w, __ATOMIC_ACQUIRE) == me()) return skip_near(r);
    ++pcb()->wlocks;
    const take_result t = take_word(w);
    if (t == TAKEN) return word_won(r);
    word_refused(r, mcb()->wlock_conflicts, t);
}

void r_lock_d_r(vregs* r) {
    uint16_t* w = lock_word(r, 1);
    uint8_t* stamp = reinterpret_cast<uint8_t*>(w + 1);
    if (__atomic_load_n(w, __ATOMIC_ACQUIRE) == me()) {
        const bool this_boot = (*stamp >> 4) == (mcb()->generation & 0x0F);
        if (!this_boot) return durable_won(r, stamp, kRenewed);
        if ((*stamp & kLevelMask) == level_now()) return durable_won(r, stamp, kHeldAlready);
        ++pcb()->wlocks;
        return word_refused(r, mcb()->dlock_conflicts, REFUSED);
    }
    ++pcb()->wlocks;
    const take_result t = take_word(w);
    if (t == TAKEN || take_stale(w, stamp)) return durable_won(r, stamp, kRenewed);
    word_refused(r, mcb()->dlock_conflicts, t);
}

void r_unlock_r(vregs* r) {
    __atomic_store_n(lock_word(r, 0), uint16_t(0), __ATOMIC_RELEASE);
    areg(r->r9)->flags |= q4::kRegModified;
}

void r_unlock_t(vregs* r) {
    if (r->r11) __atomic_store_n(reinterpret_cast<uint16_t*>(r->r11), uint16_t(0), __ATOMIC_RELEASE);
}

void r_gl_lock_r(vregs* r) { group_request(r, grp_lock_r); }
void r_gl_lock_ri(vregs* r) { group_request(r, grp_lock_ri); }
void r_gl_lock_u(vregs* r) { group_request(r, grp_lock_u); }
void r_gl_unlock_r(vregs* r) { grp_unlock_r(own_pib(), frame_reg(r), level_now()); }
void r_gl_unlock_u(vregs* r) { grp_unlock_u(own_pib(), frame_reg(r), level_now()); }

void r_gl_unlock_rx(vregs* r) {
    if (PIB* p = release_pib(r)) grp_unlock_r(p, frame_reg(r), *arg_at(r));
}
void r_gl_unlock_ux(vregs* r) {
    if (PIB* p = release_pib(r)) grp_unlock_u(p, frame_reg(r), *arg_at(r));
}

void r_gl_local_info(vregs* r) {
    const int n = arg_word(r);
    gl_report g{};
    const int found = gl_local_info(acc(r), n, &g);
    if (n == 0 || !found) {
        q4::put_hw(pcb_at(kPcbReportDword), uint32_t(n == 0 ? found : 0));
        return;
    }
    q4::put_hw(pcb_at(kPcbReportDword), g.fid);
    q4::put_hw(pcb_at(kPcbReportStamp), g.stamp);
    *pcb_at(kPcbReportLevel) = g.level;
    *pcb_at(kPcbReportKind) = g.kind;
}

void r_ilock(vregs* r) {
    buffer_header* h = frame_reg(r);
    int len;
    const uint8_t* id = item_id(r, &len);
    const ilock_key k = key_from_pcb(id, len);
    uint8_t* own = pcb_at(kPcbOwnLock);
    *own &= uint8_t(~kOwnFound);
    const int mode = (*pcb_at(kPcbReleaseMode) & kReleaseBit) ? IL_RELEASE | ((*own & kKeepOwn) ? IL_KEEP_OWN : 0)
                                                            : IL_TAKE;
    int owner = 0;
    const int got = il_request(h, &k, level_now(), mode, &owner);
    if (got == IL_CONFLICT) return put16(kPcbResultWord, int16_t(owner));
    if (got == IL_OWN) *own |= kOwnFound;
    skip_near(r);
}

void r_iunlock(vregs* r) {
    PIB* p = release_pib(r);
    if (!p) return;
    int len;
    const uint8_t* id = item_id(r, &len);
    const ilock_key k = key_from_pcb(id, len);
    if (il_unlock(p, *arg_at(r), &k)) *pcb_at(kPcbOwnLock) |= kOwnFound;
}

void r_iunlock_a(vregs* r) {
    if (PIB* p = release_pib(r)) il_release_level(p, int8_t(*arg_at(r)));
}

void r_il_info(vregs* r) {
    q4::put_hw(pcb_at(kPcbFile1), 0);
    il_report e{};
    if (!il_info(acc(r), arg_word(r), &e)) return;
    q4::put_hw(pcb_at(kPcbFile1), e.file1);
    std::memcpy(pcb_at(kPcbFile2), &e.file2, 4);
    *pcb_at(kPcbReportLevel) = e.level;
    *pcb_at(kPcbReportKind) = e.flags;
    q4::put_hw(pcb_at(kPcbLockDay), e.time_day);
    q4::put_hw(pcb_at(kPcbLockMs), e.time_ms);
    int len;
    uint8_t* to = const_cast<uint8_t*>(item_id(r, &len));
    if (!to || len < e.idlen + 1) return;
    std::memcpy(to, e.id, size_t(e.idlen) + 1);
    areg(r->r8)->flags |= q4::kRegModified;
}

void r_ilock_mv(vregs* r) { ilock_mv(ws(frame_reg(r)->fid)); }

}  // extern "C"
