// Header of a compiled BASIC object module (VOBJ) and the records of its tables. All offsets are
// bytes from the first byte of the header; every 32-bit item is in the module's byte order until the
// module has been verified (verification converts a module of the other byte order in place).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t VOBJ_MAGIC = 0x564F424A;         // "JBOV" in storage order: native module
constexpr int32_t VOBJ_MAGIC_SWAPPED = 0x4A424F56; // "VOBJ": module in the other byte order
constexpr int32_t interp_base_version = 6;
constexpr int VOBJ_HDR_BYTES = 256;

struct objhdr_t {
    int32_t magic;          // 0
    int32_t version;        // 1
    int32_t rsv2, rsv3;     // 2, 3
    int32_t nargs;          // 4  negative for a main program
    int32_t options;        // 5
    int32_t precision;      // 6
    int32_t common_size;    // 7  descriptors of unnamed COMMON
    int32_t nlocals;        // 8
    int32_t rsv9;           // 9
    int32_t nrefs;          // 10
    int32_t refs_bytes;     // 11
    int32_t nitemps;        // 12
    int32_t itemps_bytes;   // 13
    int32_t nrtemps;        // 14
    int32_t rsv15;          // 15
    int32_t nstemps;        // 16
    int32_t stemps_bytes;   // 17
    int32_t ncalls;         // 18
    int32_t calls_bytes;    // 19
    int32_t code_off;       // 20
    int32_t code_len;       // 21
    int32_t str_off;        // 22
    int32_t rsv23;          // 23
    int32_t nstrs;          // 24
    int32_t real_off;       // 25
    int32_t nreals;         // 26
    int32_t int_off;        // 27
    int32_t nints;          // 28
    int32_t arr_off;        // 29
    int32_t narrs;          // 30
    int32_t arr_bytes;      // 31
    int32_t ncom_off;       // 32
    int32_t nncom;          // 33
    int32_t argkinds_off;   // 34
    int32_t label_off;      // 35
    int32_t nlabels;        // 36
    int32_t line_off;       // 37
    int32_t nlines;         // 38
    int32_t sym_off;        // 39
    int32_t nsyms;          // 40 the terminating record included
    int32_t rsv41;          // 41
    int32_t frame_bytes;    // 42
    int32_t relocated;      // 43
    int32_t rsv44[18];      // 44..61
    int32_t hdr_sum;        // 62
    int32_t obj_sum;        // 63
};

// Option flags (word 5).
namespace vobj_opt {
constexpr int32_t NO_DEBUG_START = 0x80;
constexpr int32_t MARK_STOP_LINE = 0x200;
constexpr int32_t EXACT_SYMBOLS = 0x1000;
}  // namespace vobj_opt

// Array record: location top byte below 0x80 = named COMMON block, 0x80 argument, 0x81 unnamed
// COMMON, 0x82 locals, 0x83 none; the low 24 bits an offset in 24-byte units (or the argument number).
struct vobj_array_t {
    uint32_t unused;
    int32_t rows;
    int32_t cols;
    uint32_t loc;
};

namespace vobj_loc {
constexpr uint32_t ARG = 0x80;
constexpr uint32_t COMMON = 0x81;
constexpr uint32_t LOCAL = 0x82;
constexpr uint32_t NONE = 0x83;
}  // namespace vobj_loc

// Named COMMON pair: string constant holding the block's name, number of descriptors.
struct vobj_ncom_t {
    uint32_t name_str;
    int32_t count;
};

// Symbol record; the list ends at a record whose flags are 0. Names follow the records.
struct vobj_sym_t {
    uint32_t flags;
    uint32_t offset;
    uint32_t name;
};

namespace vobj_sym {
constexpr uint32_t COMMON = 0x100;
constexpr uint32_t LOCAL = 0x200;
constexpr uint32_t ARG = 0x400;
constexpr uint32_t HEAP = 0x2000;
constexpr uint32_t DIM = 0x4000;
constexpr uint32_t ARRATTR = 0x8000;
}  // namespace vobj_sym

static_assert(sizeof(objhdr_t) == VOBJ_HDR_BYTES, "objhdr_t is 64 words");
static_assert(offsetof(objhdr_t, nargs) == 16 && offsetof(objhdr_t, precision) == 24);
static_assert(offsetof(objhdr_t, nlocals) == 32 && offsetof(objhdr_t, nrefs) == 40);
static_assert(offsetof(objhdr_t, nitemps) == 48 && offsetof(objhdr_t, nrtemps) == 56);
static_assert(offsetof(objhdr_t, nstemps) == 64 && offsetof(objhdr_t, ncalls) == 72);
static_assert(offsetof(objhdr_t, code_off) == 80 && offsetof(objhdr_t, str_off) == 88);
static_assert(offsetof(objhdr_t, nstrs) == 96 && offsetof(objhdr_t, real_off) == 100);
static_assert(offsetof(objhdr_t, int_off) == 108 && offsetof(objhdr_t, arr_off) == 116);
static_assert(offsetof(objhdr_t, arr_bytes) == 124 && offsetof(objhdr_t, ncom_off) == 128);
static_assert(offsetof(objhdr_t, argkinds_off) == 136 && offsetof(objhdr_t, label_off) == 140);
static_assert(offsetof(objhdr_t, line_off) == 148 && offsetof(objhdr_t, sym_off) == 156);
static_assert(offsetof(objhdr_t, nsyms) == 160 && offsetof(objhdr_t, frame_bytes) == 168);
static_assert(offsetof(objhdr_t, relocated) == 172 && offsetof(objhdr_t, hdr_sum) == 248);
static_assert(offsetof(objhdr_t, obj_sum) == 252);
static_assert(sizeof(vobj_array_t) == 16 && sizeof(vobj_ncom_t) == 8 && sizeof(vobj_sym_t) == 12);
