// Internals of the monitor shared by its own files: the process's control blocks, the routine
// convention between virtual code and monitor, and the routines of the execution core and the frame
// memory. Other subsystems use gate.h and vroutine.h only.
#pragma once
#include <cstdint>
#include <cstring>
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "q4/pcb.h"
#include "q4/mpcb.h"
#include "q4/frame.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/frame_hash.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/cp_context.h"
#include "q4/signal_codes.h"
#include "monitor/gate.h"
#include "monitor/locks.h"
#include "monitor/upcalls.h"
#include "monitor/vcode.h"
#include "monitor/writeback/writeback.h"

// Registers of virtual code as a monitor routine sees them: the stub that every table slot holds pushes
// them in this order, calls the routine with their address and pops them back (r8 then points at R8's
// block). `ret` is the return address into virtual code; a skip return adds 2 or 5 to it.
struct vregs {
    uint64_t rdx, r8, r9, r10, r11, rax, rcx, rsi, rdi;
    uint64_t ret;
};
typedef void (*mon_routine)(vregs* r);

extern "C" {
// Assembly glue (core.S).
[[noreturn]] void snu(void);                                   // dispatcher: resets rsp to the stack base
[[noreturn]] void mon_jump(uint64_t target, uint64_t stack);  // enter virtual code at target
[[noreturn]] void mon_exit(int result);                        // leave through mon_run's frame
int mon_run(void);                                             // run the process in the dispatcher
void mon_stub_table(void);                                     // first stub (see core.S)
[[noreturn]] void snu_c(void);
// Breakpoint stop with the signal context's registers (r8..rcx, rsp, the interrupted address).
[[noreturn]] void sstp_save(const uint64_t* regs);
// The main entry's frame (main.S): calls fn(arg) with the exit frame recorded; every exit path
// (fn's return, mon_exit from anywhere below) comes back here with the result.
int mon_enter(int (*fn)(void*), void* arg);
// The native registers rdi, rbp, rsp, rbx, rdx, rcx, rax, r8 .. r15 at the call, into out[15].
void mon_save_regs(uint64_t* out);
}

namespace mon {

constexpr int kDeviceRecords = 48;      // records of the device table at MCB +0x244
constexpr uint16_t kHaltCtxLen = 0x78;  // saved-context length after a halt (15 registers)
constexpr uint16_t kSignalCtxLen = 0x80;  // after a signal (15 registers and the stack pointer)

// Result codes of the main entry and the boot to the host start-up.
enum : int {
    RC_HALT = -1013,        // the monitor halted (normal end of a process and of the machine)
    RC_NO_PIB = -1014,
    RC_ABS_INVALID = -1016,
    RC_DISK_HEADER = -1018, // a disk header could not be read or is not valid (and no format asked)
    RC_QUEUE_SETUP = -1100,
};

inline MCB* mcb() { return reinterpret_cast<MCB*>(gmpcb.mcb); }
inline PIB* own_pib() { return reinterpret_cast<PIB*>(gmpcb.pib); }
inline PCB* pcb() { return reinterpret_cast<PCB*>(gmpcb.reg[0].addr & ~uint64_t(0xFFF)); }
inline addr_reg* reg(int n) { return &gmpcb.reg[n]; }
inline reg_slot* slot_of(addr_reg* r) {
    return reinterpret_cast<reg_slot*>(reinterpret_cast<uint8_t*>(pcb()) + r->slot_off);
}
inline buffer_header* hdr(uint64_t a) { return reinterpret_cast<buffer_header*>(a); }
inline uint8_t* buf_of(buffer_header* h) { return reinterpret_cast<uint8_t*>(h->buffer); }
inline frame* frame_of(buffer_header* h) { return reinterpret_cast<frame*>(h->buffer); }

inline uint32_t ws(const uint32_t& v) { return q4::get_hw(&v); }
inline void set_ws(uint32_t& v, uint32_t x) { q4::put_hw(&v, x); }
// A stored counter: add 1 to the low half and the carry to the high half.
inline void ws_inc(uint32_t& v) { set_ws(v, ws(v) + 1); }
inline bool fid_legal(int32_t fid) { return fid > 0 && fid <= int32_t(ws(mcb()->max_fid)); }

// The use counts a line's process holds are also counted in its line's ledger (MCB use_ledger), so
// that the counts of a process that is gone can be given back (line_reclaim). The ledger moves on the
// safe side of the buffer's own count: a process killed between the two leaves one count too many
// (the buffer stays resident), never one too few.
inline uint16_t* use_ledger_slot(const buffer_header* h) {
    const MCB* m = mcb();
    const uint64_t pib = gmpcb.pib;
    if (!m->use_ledger || pib < m->pib_table || pib >= m->pib_table + uint64_t(m->npibs) * sizeof(PIB)) return nullptr;
    const uint64_t n = ws(m->nheaders);
    const uint64_t i = (uint64_t(h) - m->headers) / sizeof(buffer_header);
    if (uint64_t(h) < m->headers || i >= n) return nullptr;
    const uint64_t line = (pib - m->pib_table) / sizeof(PIB);
    return reinterpret_cast<uint16_t*>(m->use_ledger) + line * n + i;
}
// Only the line's own process moves its ledger while it runs (the taker of a gone line empties it), so
// a plain store does: no second locked add on every count.
inline void ledger_add(uint16_t* l, int d) {
    __atomic_store_n(l, uint16_t(__atomic_load_n(l, __ATOMIC_RELAXED) + d), __ATOMIC_RELAXED);
}
inline void use_add(buffer_header* h, int d) {
    uint16_t* l = use_ledger_slot(h);
    if (l && d < 0) ledger_add(l, d);
    __atomic_fetch_add(&h->use, uint16_t(d), __ATOMIC_SEQ_CST);
    if (l && d > 0) ledger_add(l, d);
}

// The current flow's return address into virtual code lies just below the stack base.
inline uint64_t* vret_slot() { return reinterpret_cast<uint64_t*>(gmpcb.stack_base - 8); }
// Offset of the current instruction: the 12-bit word 8 bytes before the return address. Code lies at
// any byte address, so the word is copied out rather than read in place (it may be at an odd one).
inline uint16_t instr_offset(uint64_t ret) {
    uint16_t w;
    std::memcpy(&w, reinterpret_cast<const void*>(ret - vcode::kOffsetWordBack), sizeof w);
    return w & 0xFFF;
}

// ---- frame memory (pool.cpp) ----
// The lookup every attach makes: lock-free while the chain is stable (change counter equal to its
// copy and unchanged over the walk), else under the entry's spin lock (hash_lookup_locked). Returns
// the header with its use count raised, or null when the frame is not resident.
buffer_header* hash_lookup_locked(uint32_t fid);
inline buffer_header* hash_lookup(uint32_t fid) {
    const MCB* m = mcb();
    frame_hash_entry* e = reinterpret_cast<frame_hash_entry*>(m->hash_table) + (fid & ws(m->hash_mask));
    const uint32_t key = q4::hw_swap(fid);
    const uint16_t c = __atomic_load_n(&e->chg, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&e->chg_copy, __ATOMIC_ACQUIRE) != c) return hash_lookup_locked(fid);
    int n = 0;
    for (buffer_header* h = hdr(__atomic_load_n(&e->head, __ATOMIC_ACQUIRE)); h;
         h = hdr(__atomic_load_n(&h->hnext, __ATOMIC_ACQUIRE))) {
        if (__atomic_load_n(&h->fid, __ATOMIC_ACQUIRE) == key) {
            use_add(h, 1);
            if (__atomic_load_n(&e->chg, __ATOMIC_ACQUIRE) == c) return h;
            use_add(h, -1);
            return hash_lookup_locked(fid);
        }
        if (++n > 4096) return hash_lookup_locked(fid);
    }
    if (__atomic_load_n(&e->chg, __ATOMIC_ACQUIRE) == c) return nullptr;
    return hash_lookup_locked(fid);
}
enum { BS_OK = 0, BS_NONE = 1, BS_OTHER = 2 };
buffer_header* buf_search(uint32_t fid, int* outcome);
void buf_give_back(buffer_header* h);                // a failed read: out of the chain, FID 0, not busy
void ageq_top(buffer_header* h);
void hash_link(buffer_header* h);                    // FID from mpcb +0x21F0 (boot only)
int wait_busy(buffer_header* h);                     // 0 no longer busy, 1 taken out of service
[[noreturn]] void ffault(uint32_t fid);
// Makes a frame resident outside the dispatcher (gate, set-up): returns its header with the use count
// raised and not busy, or null when no disk holds the FID or the read failed (rc = failure code).
buffer_header* read_in(uint32_t fid, int* rc);
constexpr int kPoolFull = -2;   // read_in's rc when no buffer came free within the pool's bound
// read_in (fresh: fresh_in) that waits at most `seconds` for a free buffer (rc kPoolFull after, with
// nothing logged): for a caller that gives back the buffers it holds and asks again.
buffer_header* bring_in_within(uint32_t fid, int* rc, bool fresh, int seconds);
// Breaks the buffer-pool lock of holder pid (0: a holder that never named itself) and logs it.
void pool_lock_break(int32_t holder);
// read_in for a frame whose old contents do not matter (a never-used overflow frame about to be
// cleared): one not in the pool is given cleared, without reading the disk.
buffer_header* fresh_in(uint32_t fid, int* rc);
// The disk read of a frame into its placed buffer, and the release of the buffer once read; shared
// by the frame fault and read_in.
int read_frame(PIB* p, buffer_header* h, uint32_t fid, DCB* d);
void frame_ready(PIB* p, buffer_header* h);
// Shows the user that the process waits on the buffer pool (an "&" on its terminal).
void write_amp();
void restart_point();                                // set R1 back to the faulting instruction
frame_hash_entry* hash_entry(uint32_t fid);
// The header of fid in its hash chain, for a caller that holds the buffer-pool lock (no use count is
// raised; the chain's spin lock is not taken); null when the frame is not resident.
buffer_header* hash_find_pool_locked(uint32_t fid);
bool process_gone(int32_t pid);
// The pid of this process, asked of the host once (and again in a child after a fork): the holder
// records of spin locks, busy bytes and ring locks store it on every take.
int32_t self_pid();

// ---- disks (disk.cpp) ----
DCB* find_disk(uint32_t fid);
void fid_io(disk_request* q);
int boot_io(disk_request* q);                        // 0, or the failure code 12..16
[[noreturn]] void io_fatal(disk_request* q, int code);
void logerr(int code, const void* data, int len);

// ---- address registers (regs.cpp) ----
void attach(addr_reg* r);                            // may fault or abort instead of returning
// Lets go of the register's buffer (marked referenced, and modified when the register is).
void leave(addr_reg* r);
// leave, when attached, then attach from the save slot (the slot holds the new position).
void reattach(addr_reg* r);
// ---- register positions (instr_reg.cpp) ----
// The register to (FID in stored form, displacement) through its save slot and a new attach.
void place_by_slot(addr_reg* a, uint32_t fid_stored, int16_t d);
// As place_by_slot, but in place when the save slot names the FID and d lies in the data.
void set_position(addr_reg* a, uint32_t fid_stored, int16_t d);
// to := a copy of from (from's buffer gains a use count, to's old one is let go).
void copy_reg(addr_reg* to, const addr_reg* from);
void dar();
// Lets go of every attached register's buffer without saving positions: for a process that leaves
// the machine, whose registers no one resumes (dar saves them, and ends the process when its PCB moved).
void drop_registers();
void sfl(addr_reg* r, bool src);
[[noreturn]] void attr1(const vaddr& e);
[[noreturn]] void bop_attr1(const vaddr& e, int index);
[[noreturn]] void jump_r1();
int mtv_copy(uint16_t count, uint8_t* native, uint8_t* vside);
int vtm_copy(uint16_t count, uint8_t* native, uint8_t* vside);
bool attach_r0();                                    // attach the PIB's PCB (used at dispatch)

// ---- locks (glock.cpp, ilock.cpp; the native doors are in locks.h) ----
PIB* pib_at(int index);                              // PIB n, the own PIB for n < 0; null outside
bool holder_gone(PIB* p);                            // another process that left or no longer exists
bool line_kept(const PIB* p);                        // its pid is q4::kPidTxKept (glock.cpp)
bool reap_line(uint16_t pnum);                       // release a gone holder's locks (pnum = line + 1)
bool reap_dead();                                    // release the locks of every gone process
// ---- lines of processes that are gone (reclaim.cpp) ----
// Whether the process of a line that has a pid no longer runs, or its pid now names another process;
// or, for a line being taken back (pid word below 0), whether the taker was killed half-way.
bool line_process_gone(const PIB* p);
uint64_t process_start_ticks(int32_t pid);          // from /proc; 0 unknown
// Takes back every line whose process is gone, at most once a second unless forced; true when one was.
bool reap_lines(bool force = false);
// Latch words (the item-lock table's, the group-lock free list's, a group's) hold their holder's line
// + 1 (kLatchNoLine for a process without a line), 0 when free: one store names the holder.
constexpr uint16_t kLatchNoLine = 0xFFFF;
uint16_t latch_mark();
// Takes the latch when it is free, or when its holder's process is gone (or, with own_left, when it
// is this process's own, left by a path that was cut short). Never from a live holder.
bool latch_try(uint16_t* l, bool own_left = true);
void latch_free(uint16_t* l);
// Owner records of the lock doors' memory locks and write holds (locks_owner.cpp): what the doors
// set and clear, so that a gone line's are taken back (lock_holds_give_back) and no live line's are.
void mlock_record(buffer_header* h, uint8_t bits, uint8_t were_set);   // bits just set; lockf before
void mlock_unrecord(buffer_header* h, uint8_t bits);                   // bits just cleared
void hold_record(buffer_header* h, bool was_set);                      // the write-hold bit just set
void hold_unrecord(buffer_header* h);                                  // the hold just ended
// The machine-wide latch of word locks and PIB locks (MCB +0x680): it holds its holder's mark
// (latch_mark) and is taken over from a line whose process is gone; never waited for.
bool word_latch_try();
void word_latch_free();
int grp_lock_r(buffer_header* h, int level, uint32_t stamp);
int grp_lock_ri(buffer_header* h, int level, uint32_t stamp);
int grp_lock_u(buffer_header* h, int level, uint32_t stamp);
void grp_unlock_r(PIB* p, buffer_header* h, int level);
void grp_unlock_u(PIB* p, buffer_header* h, int level);
int il_request(buffer_header* h, const ilock_key* k, int level, int mode, int* owner);
int il_unlock(PIB* p, int level, const ilock_key* k);
void il_release_level(PIB* p, int level);
void il_release_all(PIB* p);
void ilock_clean();

// ---- group locks (glock.cpp) ----
uint64_t now_ns();            // CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine

// ---- how frames reach the disk: writeback/writeback.h ----

// ---- system control (sysctl.cpp) ----
int test_pib(int line1);                             // 0 the process of line line1 - 1 is alive
int test_pid(int pid);                               // 0 the pid is alive
void killall(int sig);                               // every process of the machine (but this one)
void flush_system();                                 // write everything back, end the processes
void qckdown();                                      // the shutdown request
[[noreturn]] void power_down();

// ---- dispatcher (dispatch.cpp) ----
[[noreturn]] void govirt();
[[noreturn]] void halt(int code);
[[noreturn]] void retunix(int result, int code);
// Whether the process was asked to end: a SIGTERM (the machine's kill) noted by the signal door, or
// its client gone (mon_up.client_gone). A wait that can last calls end_if_asked in its loop, which
// then ends the process as the dispatcher does (its locks, queues and line given back, the log-off
// run) instead of waiting on for something that may never come.
bool end_asked();
void end_if_asked();

// ---- main entry and process roles (main.cpp) ----
// The monitor's main routine for the start-up record arg (called through mon_enter by teskmon).
int teskmon_sv(void* arg);
// Clears the first 1,000 bytes of gmpcb and points it at the own PIB of its line.
void mpinit();
// The per-process set-up; 0, or RC_QUEUE_SETUP.
int mpinit_sv();
// Leaves the monitor by the exit path with result (the global semaphore given back first).
[[noreturn]] void exit_path(int result);
// Releases the global semaphore (semaphore 0); false when semctl failed.
bool release_global();

// ---- boot (boot.cpp) ----
// The boot of the machine by the booting process; 0 or a negative result code.
int boot_init();
void mpinit0();
void allocate_buf();
// The pool's tables ahead of its buffers, in the order allocate_buf lays them out.
enum pool_table {
    PT_HEADERS, PT_HASH, PT_PIBS, PT_LEDGER, PT_DISKS, PT_DISK_REQUESTS, PT_DEVICES, PT_QCB1, PT_QCB2,
    PT_PIB_QCBS, PT_SERIAL_QCBS, PT_FREE_QCBS, PT_AREA24C, PT_COUNT
};
// The bytes each table takes for a pool of nh frames, npibs process slots (the lines, the phantoms
// and the two system slots), ndisks disks and user_pibs lines.
void pool_table_sizes(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs, uint64_t out[PT_COUNT]);
// The pool's frames the tables take (one per 4 KB and one more); the rest are the buffers.
uint32_t pool_table_frames(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs);
int dcb_init(int index, DCB* d, uint32_t* next_fid);
int init_vir();
int loadabs();
void sysid();

// ---- Unix services (unix.cpp) ----
// Each keeps errno of a failed call in gmpcb +0x0E.
void set_errno_word(int e);
int mclock();                        // process CPU time in milliseconds
int mtime();                         // reads the host clock into the clock pair; 0 or errno
uint32_t mutime();                   // seconds since the epoch
int musleep(uint32_t us);            // 0 slept, 1 failed (interrupted)
int mkill(int32_t pid, int sig);     // 0, or errno
void sem_template(int which, int semno);  // the semaphore-operation templates at gmpcb +0x2D1A
int sem_op(int which);                    // semop on one template; 0 or -1

// ---- signals (signal.cpp) ----
// Interrupt codes from the host's signal handler: the one list both sides include.
using enum q4::sig_code;
// Work a signal leaves for the dispatcher (gmpcb +0x3714): nothing of it is safe inside a handler.
enum : uint32_t {
    SIGD_LOG_TERMINATE = 0x01,   // error-log event 3 (terminate request to a process without a line)
    SIGD_LOG_TRAP = 0x02,        // error-log event 5 with the saved context
    SIGD_DEBUGGER = 0x04,        // the system debugger after a fatal trap
    SIGD_DEBUGGER_BREAK = 0x08,  // the system debugger after a break key (its reason kept apart)
};
void sig_run_deferred();
// Posts interrupt code to the process (from sigmon, inside the signal handler); 0, or -2 for an
// unknown negative code.
int sigmon_sv(int code);
// The count of repeated break keys (gmpcb +0x2D72, the first one's time at +0x2D78): true on the
// fifth within six seconds of the first, which starts the count again.
bool repeated_break();

// ---- time (clock.cpp) ----
void get_time_mon();
void adj_time();
// The machine's date and time of day as get_time_mon gives them, read without touching the process's
// clock pair or the MCB, and without a call into the host's time-zone code once the process has its
// local offset (kept per process, looked up again at the next whole hour): cheap enough for a latch.
void machine_clock(uint32_t* day, uint32_t* ms);
void mcpu();
[[noreturn]] void sleep50_dispatch();
// The 50 ms sleep of a refused request (entry rqm): back to the caller when the process may go on,
// else into the dispatcher.
void sleep50();

// ---- the monitor-level BASIC value stack (instr_stack.cpp) ----
void pushn();                                        // the number in PCB +0x0A..+0x0F
void pushc();                                        // the one-character string in gmpcb +0x20
void pushp();                                        // the 64-bit value in PCB +0x7A8
void push_entry(const uint8_t* e);                   // a 10-byte entry at R3

// ---- the BASIC decode loop (instr_dcd.cpp) ----
void init_basic_ops();                               // the monitor opcodes' table (mpcb +0x18F8)
// Runs monitor opcodes from R6 until one goes to its virtual handler: the opcode, -1 a slice end.
int dcd_run();
bool dcd_translated_ok();                            // this process may use the translated table
bool xlat_dcd(uint64_t* table);                      // the translated table; false: incomplete
buffer_header* pool_buffer_of(uint64_t addr);        // the pool buffer holding addr, or null

// ---- aborts and branches (abort.cpp) ----
[[noreturn]] void abort_reg(int code, addr_reg* r);  // codes 5, 6, 8 naming a register
[[noreturn]] void abort_code(int code);
[[noreturn]] void err7(vregs* r);
[[noreturn]] void err5(addr_reg* r, int variant);   // 0 err5, 1 err5_src, 2 err5_nx
void str_clean();
void push_return(uint16_t disp, int16_t mode);
[[noreturn]] void branch_to(const vaddr& target);
void init_tables();
void init_class_table();                             // the conversions' class table (instr_num.cpp)
uint8_t case_fold(uint8_t b);                        // the case table's image of a byte (instr_scan.cpp)
const char* release_label();                         // the monitor's release label (clock.cpp)

}  // namespace mon
