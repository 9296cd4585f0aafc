// Host-function calls from virtual code: the host-call block of the monitor control block
// (gmpcb.hostcall), the argument descriptors built from the virtual argument list, the per-process
// work area that holds copies of strings and arrays during a call, and the monitor's own table
// (table 1 of the directory gmpcb.pfunctbl). The host tables of the other entries belong to the
// host process, which fills the directory and the caller hook (mon_up.px_call) at start-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/layout.h"
#include "q4/mpcb.h"

struct vregs;

#pragma pack(push, 1)
// One converted argument, 32 bytes.
struct px_argdesc {
    uint8_t flags;       // px_flag bits
    uint8_t unused1[3];
    uint32_t len;        // ws string length or element count (its second half for the swaps)
    uint64_t value;      // value or native pointer
    uint64_t vpos;       // native position of a by-reference argument, for the copy-back
    uint64_t header;     // buffer header of a pointed-to frame (marked modified after the call)
};

// The host-call block, laid over gmpcb.hostcall.
struct px_block {
    uint8_t before[28];      // 0x3348 0xFF bytes: the position before the first descriptor
    uint8_t count;           // 0x3364 argument count 0..15
    uint8_t slot;            // 0x3365 slot in the table
    uint8_t table;           // 0x3366 index into pfunctbl
    uint8_t rtype;           // 0x3367 px_rtype
    px_argdesc desc[15];     // 0x3368 the last argument first
    Q4_GAP(0x3548, 0x3580);
    uint32_t work_free;      // 0x3580 ws free bytes left in the work area
    uint32_t work_size;      // 0x3584 ws size of the current work area
    uint64_t work_next;      // 0x3588 next free position
    uint64_t work_base;      // 0x3590 base (0 none)
    uint64_t work_cleared;   // 0x3598
    uint8_t work_level;      // 0x35A0 program level that allocated it (kNoLevel none)
    Q4_GAP(0x35A1, 0x35A4);
    uint32_t work_alloc;     // 0x35A4 ws size to allocate
    Q4_GAP(0x35A8, 0x35C8);
};
#pragma pack(pop)

static_assert(sizeof(px_argdesc) == 32);
Q4_AT(px_argdesc, flags, 0x00); Q4_AT(px_argdesc, len, 0x04); Q4_AT(px_argdesc, value, 0x08);
Q4_AT(px_argdesc, vpos, 0x10);  Q4_AT(px_argdesc, header, 0x18);
static_assert(sizeof(px_block) == sizeof(mpcb::hostcall));
#define Q4_PXB(f, at) static_assert(offsetof(px_block, f) + 0x3348 == (at))
Q4_PXB(count, 0x3364); Q4_PXB(rtype, 0x3367); Q4_PXB(desc, 0x3368); Q4_PXB(work_free, 0x3580);
Q4_PXB(work_next, 0x3588); Q4_PXB(work_base, 0x3590); Q4_PXB(work_level, 0x35A0); Q4_PXB(work_alloc, 0x35A4);
#undef Q4_PXB

namespace px {

// Descriptor flags.
enum : uint8_t {
    F_HALF = 0x02,     // a 16-bit argument (carried from the entry)
    F_BYTE = 0x04,     // an 8-bit argument (carried from the entry)
    F_NATIVE = 0x08,   // the value field is a native 64-bit value or pointer
    F_CARRY = 0x10,
    F_ARRAY = 0x20,    // with F_NATIVE: a pointer to 32-bit ws elements, swapped around the call
    F_BACK = 0x40,     // copy back into virtual memory after the call
    F_MODIFY = 0x80,   // mark the pointed-to buffer modified after the call
    F_ENTRY_KEEP = 0x1E,
};
// Types of the 10-byte entries of the virtual argument list (and the first byte of a variable).
enum : uint8_t {
    A_NUMBER = 0x01, A_STRING_VAR = 0x02, A_NATIVE = 0x07, A_BYREF = 0x10, A_ARRAY = 0x20,
    A_STRING = 0x82, A_POINTER = 0xF0, A_POINTER_MOD = 0xF1,
};
// Result types.
enum : uint8_t { R_INT32 = 0, R_INT16 = 1, R_BYTE = 2, R_INT64 = 3, R_NONE = 15 };
// Outcomes in PCB::status; a successful call leaves it unchanged.
enum : uint16_t {
    S_NO_ROOM = 1,       // the work area cannot be allocated or an argument does not fit
    S_NOT_RESIDENT = 2,  // a frame named by an argument is not in the buffer pool
    S_SHORT_CHAIN = 3,   // a string's frame chain ends before its segment mark
    S_NO_TABLE = 4,      // the table number selects an empty directory entry
    S_NO_FUNCTION = 0xFFFF,
    S_BAD_ENTRY = 0xFFFE,  // an entry of an unknown type, or a number out of the 32-bit range
};

constexpr int kEntryLen = 10;
constexpr int kMaxArgs = 15;
constexpr int kMonSlots = 101;
constexpr uint8_t kNoLevel = 0x7F;
constexpr uint32_t kWorkDefault = 32768;
constexpr uint32_t kMarker = 0x534B5445;     // ends every work-area entry
constexpr int kErrnoAt = 0x76;               // errno word of a call, from R2's position
constexpr uint8_t kSegmentMark = 0xFF;
// Directory entries of the calls the monitor makes itself.
constexpr int kTableMon = 1, kTableSv2 = 2, kSlotCloseAll = 39, kSlotPldCleanup = 75;

inline px_block& block() { return *reinterpret_cast<px_block*>(gmpcb.hostcall); }

// A routine of the monitor's own table: entered with the address of the block's count byte.
typedef int64_t (*mon_fn)(uint8_t* call);
extern const mon_fn px_bi[kMonSlots];
// The terminal and process parameter routines of the table (qparams.cpp).
int64_t setflush(uint8_t* call);
int64_t setbatch(uint8_t* call);
int64_t setbatchdly(uint8_t* call);
int64_t setbrkesc(uint8_t* call);
int64_t pttyname(uint8_t* call);
int64_t teltc(uint8_t* call);
int64_t setwq(uint8_t* call);

// Sets the block to its initial image and entry 1 of the directory to px_bi (from mon_init).
void init_block();
// Argument n (1 = first) of a table 1 routine as a 64-bit value; 0 when the call has fewer.
int64_t mon_arg(const uint8_t* call, int n);
// Argument n's descriptor; null when the call has fewer.
const px_argdesc* mon_desc(const uint8_t* call, int n);
// Argument n as a text copied into the work area (a string by value or by reference): the copy,
// its length in *len (the copy holds len bytes and a NUL); null when argument n is no such copy.
char* mon_text(const uint8_t* call, int n, uint32_t* len);
// The registers of the host-call service in progress (null outside one), for a routine of the
// monitor's table that acts as a service of its own (cp_resume).
vregs* call_regs();

}  // namespace px
