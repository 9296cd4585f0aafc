// The 48-byte BASIC variable descriptor.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/sdata.h"

struct descr_t {
    int32_t f;    // type flags (df::...)
    int32_t rf;   // of a FILE descriptor: the flag word of its file reference
    union {
        int64_t i;    // INT value; of a FILE: modulo and base words of the reference; PYOBJ reference
        double r;     // FLT value
    };
    union {
        sdata_t* p;   // STR: the string block; SEL: the select-list string
        double d;
    };
    void* p0;
    void* p1;
    void* p2;
};

// Type flags of descr_t::f.
namespace df {
constexpr int32_t INT = 0x1;
constexpr int32_t FLT = 0x2;
constexpr int32_t STR = 0x4;
constexpr int32_t FILE = 0x8;
constexpr int32_t SEL = 0x10;
constexpr int32_t aINT = 0x100;
constexpr int32_t aFLT = 0x200;
constexpr int32_t aSTR = 0x400;
constexpr int32_t aFILE = 0x800;
constexpr int32_t aSEL = 0x1000;
constexpr int32_t ARRAY = 0x10000;
constexpr int32_t PYOBJ = 0x20000;
constexpr int32_t HOSTPROC = 0x4000000;  // a host process started by UEXECUTE, its handle in i
constexpr int32_t NCOM = (int32_t)0x80000000u;
// Values stored by the assignments.
constexpr int32_t V_INT = 0x101;
constexpr int32_t V_FLT = 0x202;
constexpr int32_t V_FLT_STR = 0x206;
constexpr int32_t V_STR = 0x404;
constexpr int32_t V_SEL = 0x1010;
}  // namespace df

static_assert(sizeof(descr_t) == 48, "descr_t is 48 bytes");
static_assert(offsetof(descr_t, f) == 0 && offsetof(descr_t, rf) == 4 && offsetof(descr_t, i) == 8);
static_assert(offsetof(descr_t, p) == 16 && offsetof(descr_t, p0) == 24 && offsetof(descr_t, p1) == 32);
static_assert(offsetof(descr_t, p2) == 40);
