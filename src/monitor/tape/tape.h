// Tape units of the machine: the tape control block (TCB, one per configured unit, an array in the
// global segment at MCB::device_table), the device call that drives a unit, the tape buffers, the
// unit selection and the host functions that list and change units, and the drivers of the file
// tape (type 0), the stream tape (type 2) and the compressed multi-volume tape (type 7). Units of
// types 3 to 6 are driven by the host's tape helper (vmhost/tape_helper.h), which reads and writes
// the same TCB; such a unit's descriptor word stays 0 (the helper holds the device) and volsize
// records the helper.
//
// Contract: a unit belongs to one process at a time (TCB owner); only the owner touches its descriptor
// and its buffer (process-private memory). Errors are reported in the status bits and the error word,
// never by an abort; only a device call of an unknown kind or device type aborts (code 7).
#pragma once
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <sys/types.h>
#include "q4/hwswap.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "monitor/disk.h"

#pragma pack(push, 1)
struct tape_cb {
    char* name;              // 0x00 device or file name (NUL-terminated)
    uint8_t* buf;            // 0x08 tape buffer of the owner, 0 none
    uint8_t type;            // 0x10 unit type (tape_type)
    uint8_t opt;             // 0x11 low 3 bits volume-size class; kOpt* listing flags
    uint16_t err;            // 0x12 errno of the last failed Unix call
    uint64_t aux;            // 0x14 auxiliary name (char*); pid of the compression process while open
    uint32_t capacity;       // 0x1C ws volume capacity in 512-byte blocks, 0 unlimited
    uint32_t blocks;         // 0x20 ws blocks passed in the current volume
    uint32_t recsz;          // 0x24 ws record size
    uint16_t unit;           // 0x28 unit number
    uint8_t flags2;          // 0x2A kFlag2Failed
    uint8_t status;          // 0x2B tape_status bits
    uint8_t lastop;          // 0x2C previous operation
    uint8_t nbuf;            // 0x2D blocks held in the buffer
    uint16_t bufoff;         // 0x2E offset of the next block in the buffer
    uint8_t emerg;           // 0x30 1: the buffer is the machine's emergency buffer
    uint8_t curop;           // 0x31 operation in progress; OP_DETACH while a detach is asked
    uint16_t failcode;       // 0x32 failure code of a compressed unit
    uint32_t volsize;        // 0x34 ws compressed volume size in bytes, 0 one volume; the pid of the
                             //      helper of a unit of types 3 to 6 (0 none)
    uint32_t volleft;        // 0x38 ws bytes left in the volume
    uint32_t volnum;         // 0x3C ws volume number
    uint64_t owner;          // 0x40 owning PIB, 0 free
    int32_t fd;              // 0x48 descriptor, 0 closed
    uint32_t pad4c;
};
#pragma pack(pop)
static_assert(sizeof(tape_cb) == 80);
static_assert(offsetof(tape_cb, type) == 0x10 && offsetof(tape_cb, aux) == 0x14);
static_assert(offsetof(tape_cb, capacity) == 0x1C && offsetof(tape_cb, recsz) == 0x24);
static_assert(offsetof(tape_cb, unit) == 0x28 && offsetof(tape_cb, status) == 0x2B);
static_assert(offsetof(tape_cb, nbuf) == 0x2D && offsetof(tape_cb, emerg) == 0x30);
static_assert(offsetof(tape_cb, failcode) == 0x32 && offsetof(tape_cb, volsize) == 0x34);
static_assert(offsetof(tape_cb, volnum) == 0x3C && offsetof(tape_cb, owner) == 0x40);
static_assert(offsetof(tape_cb, fd) == 0x48);
static_assert(offsetof(tape_cb, buf) == 0x08 && offsetof(tape_cb, flags2) == 0x2A);

// Tape request block in virtual memory (r10 of the device call).
#pragma pack(push, 1)
struct tape_req {
    uint8_t op;              // +0 low 4 bits the operation
    uint8_t dev;             // +1 low 4 bits the device type
    uint16_t line1;          // +2 line + 1 whose unit a detach releases
    uint8_t status;          // +4 status bits returned
    uint8_t pad5[3];
    int16_t len;             // +8 record length
    uint8_t pad0a[0x58 - 0x0A];
    uint64_t tcb;            // the TCB attached to this request, 0 none
};
#pragma pack(pop)
static_assert(offsetof(tape_req, status) == 4 && offsetof(tape_req, len) == 8);
static_assert(offsetof(tape_req, tcb) == 0x58);

namespace tape {

enum tape_type : uint8_t { T_FILE = 0, T_STREAM = 2, T_HELPER_FIRST = 3, T_HELPER_LAST = 6, T_COMP = 7 };

enum tape_status : uint8_t {
    S_DONE = 0x01, S_XFER = 0x04, S_DEVERR = 0x08, S_MARK = 0x10, S_LOAD = 0x20, S_EOV = 0x40, S_WPROT = 0x80,
};
constexpr uint8_t kFlag2Failed = 0x10;       // tape_cb::flags2: a compressed unit or helper failed
constexpr uint8_t kOptClass = 0x07, kOptL = 0x80, kOptR = 0x40, kOptS = 0x10;
constexpr uint16_t kFailCode = 16;           // failure code of a compressed unit's write
constexpr uint8_t kReqFailed = 0xFF;         // request +4 after a reported compressed failure

enum tape_op : uint8_t {
    OP_STAT = 0, OP_READ = 1, OP_WRITE = 2, OP_FWDF = 3, OP_FWDR = 4, OP_BCKF = 5, OP_BCKR = 6,
    OP_REW = 7, OP_UNLD = 8, OP_WEOF = 10, OP_DETACH = 14, OP_INIT = 15,
};
// Device-call bytes (dl): 0x30 status, 0x31 start the request's operation.
constexpr uint8_t kCallStatus = 0x30, kCallStart = 0x31;

constexpr int kBlock = 512;
constexpr int kBufSize = 30720;              // tp_getbufsz
constexpr int kEmergSize = 18432;            // the machine's emergency buffer (MCB::area_24c)
constexpr int kReadChunk = 16384;            // one refill of a file or stream tape
constexpr int kWriteBlocks = 32;             // blocks gathered before a file or stream write
constexpr int kCompWriteBlocks = 60;         // before a compressed write
constexpr int kLabelLen = 80, kLabelLead = 12;
constexpr int kMaxName = 62, kMaxAux = 31;   // chgdevice limits
constexpr int kVolThreshold = 1000;          // record sizes from here give a multi-volume unit
constexpr int kVolMult = 1024;

// Fields of the MCB the tape code owns that the shared record leaves as gaps.
constexpr size_t kMcbEmergLent = 0x266;      // byte: 1 while the emergency buffer is lent
constexpr size_t kMcbBootUnit = 0x394;       // word: boot unit number + 1
constexpr size_t kMcbBootType = 0x396;       // word: boot unit type (5 recorded as 3)
constexpr size_t kMcbBootId = 0x398;         // word: the second half of the boot unit's recsz
constexpr uint8_t kRestoreFile = 'f';

// The context of one operation: the unit, the request block, the data pointer (one byte before the
// data, as the virtual code passes it) and the operation code.
struct op_ctx {
    tape_cb* t;
    tape_req* rq;
    uint8_t* data;
};

inline bool is_helper_unit(const tape_cb* t) { return t->type >= T_HELPER_FIRST && t->type <= T_HELPER_LAST; }
inline uint32_t ws(const uint32_t& v) { return q4::get_hw(&v); }
inline void set_ws(uint32_t& v, uint32_t x) { q4::put_hw(&v, x); }

tape_cb* units();                            // the TCB array, null before set-up
int nunits();
tape_cb* unit_at(int n);                     // null outside 0 .. units - 1
uint8_t& mcb_byte(size_t off);
// The 16-bit answer word of the services and the detach (the second half of PCB::acc_lo), when a
// PCB is attached.
constexpr size_t kPcbWord = 0x0E;
void set_pcb_word(int16_t v);

// Buffers.
int tp_getbufsz();
int tp_getbuf(tape_cb* t);                   // non-zero with tape_cb::buf set, else 0
void tp_freebuf(tape_cb* t);
int buf_blocks(const tape_cb* t);            // whole blocks the unit's buffer holds

// Set-up: every configured unit (boot), and one unit's initialise call.
void tcb_init();
void tcb_devinit(tape_cb* t);

// Unit selection. set_dev: type >= 0 selects the first unit of that type (type 0 also by `cls`);
// type < 0 selects unit `num`. Returns the unit or null with *code -1 busy, -2 no buffer, -3 none.
tape_cb* set_dev(int type, int num, int cls, int* code);
int get_dev();
bool owned_by_me(const tape_cb* t);
bool owner_alive(const tape_cb* t);

// Host functions of the monitor's table (slots 7, 9, 10).
int chgdevice(int argc, const char* text, int unit);
int listdev(char* out, size_t room);
int setdevice(int n);

// The device call's body once the call byte is checked: the unit, the operation, the dispatch.
// Returns false for a device type without a driver (the caller aborts with code 7).
bool tape_call(uint8_t call, tape_req* rq, uint8_t* data);
tape_cb* pick_unit(tape_req* rq);

// Services of the virtual code (5, 9, 50, 49) over the PCB's operand bytes, and the disk-error record
// of a failed frame transfer (the event 9 it posts makes the dispatcher report it).
void set_fpy();
void fd_inq();
void set_dev_uex(tape_req* rq);
void list_dev_uex(uint8_t* out);

// Detach (operation 14) and the detach asked of this process by another (event reason 0x11).
void tp_det(op_ctx& c);
void tp_detu();
void tp_logerr(int op, const tape_cb* t);

// Drivers: one vector of 16 operations per device type (null slots do nothing).
typedef void (*op_fn)(op_ctx& c, int op);
extern const op_fn file_ops[16];
extern const op_fn stream_ops[16];
extern const op_fn comp_ops[16];

// Shared by the drivers.
int fd_open(tape_cb* t);
void fd_init(op_ctx& c, int op);
void drop_buffer(tape_cb* t);
void close_unit(tape_cb* t);                 // close retrying while interrupted; descriptor 0
void record_len(const op_ctx& c, int* n, int* lead);
bool is_mark(const uint8_t* block);
void make_mark(uint8_t* block);
bool put_record(op_ctx& c);                  // the record into the next buffer block
bool take_record(op_ctx& c, const uint8_t* block);  // a data block to the data pointer
int round_block(int n);                      // a record length rounded up to whole blocks
bool at_capacity(const tape_cb* t);
void count_block(tape_cb* t, int d);
void keep_errno(tape_cb* t);                 // errno into the error word
void end_of_data(tape_cb* t);                // close, 0x40, nothing buffered
// The next block of the read buffer, refilled with up to `chunk` bytes when empty; null at the end
// of data or on a failure (status set).
uint8_t* next_block(tape_cb* t, int chunk);
// Reading a record and skipping to after the next file mark, over a source of blocks.
typedef uint8_t* (*block_source)(tape_cb* t);
void read_record(op_ctx& c, block_source next);
// The outcome of reading one record's blocks straight into the buffer (forward one record).
void record_skipped(tape_cb* t, ssize_t r);
void skip_file(tape_cb* t, block_source next);
void com_bckr(op_ctx& c, int op);            // back one record inside the buffer only
void det(op_ctx& c, int op);                 // operation 14
int fc_close(tape_cb* t);                    // the compressed unit's pipe and its process
// A pipe to (writing) or from (reading) a gzip process on the file `name` (created 0660 for writing);
// *pid receives the process. -1 with errno on failure. The host's compressed-file function uses it too.
int gzip_open(const char* name, bool writing, pid_t* pid);

// Read, write, forward file and file mark run with the asynchronous signals held.
sigset_t hold_signals();
void release_signals(const sigset_t& old);
template <op_fn F>
void held(op_ctx& c, int op) {
    sigset_t old = hold_signals();
    F(c, op);
    release_signals(old);
}

}  // namespace tape

extern "C" {
// Detaches the tape from the process's line (a detach request seen at dispatch; tape_line.cpp).
void tape_detach_line(void);
// Device-call slot 3 (`tape_dev`).
struct vregs;
void r_tape_dev(vregs* r);
// Services 5, 9, 49 and 50.
void r_set_fpy(vregs* r);
void r_fd_inq(vregs* r);
void r_list_dev_uex(vregs* r);
void r_set_dev_uex(vregs* r);

// The host's tape helper client, filled by its owner at start-up (the monitor sits below it). An empty
// slot leaves a helper unit's operation without status.
struct tape_upcalls {
    // One operation of a helper unit (types 3 to 6), with signals held by the caller.
    void (*helper_call)(int op, tape_cb* t, tape_req* rq, uint8_t* data, void* pcb);
    // Stops the unit's helper (detach).
    void (*helper_shutdown)(tape_cb* t);
};
extern tape_upcalls tape_up;
}
