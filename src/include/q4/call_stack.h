// Program record of a level (the slot of __call_stack): the fields the run time reads.
#pragma once
#include <cstddef>
#include <cstdint>

struct descr_t;
struct interp_ctx_t;

struct call_stack_t {
    call_stack_t* caller;    // calling program's record, null for the first
    char* modname;           // module name (NUL-terminated; empty on a host-program level)
    char* name2;             // second name pointer
    int32_t* lineno;         // current line number, for records without interpreter context
    void* symtab;            // 12-byte records {flags, offset, name offset}, ended by flags 0
    int32_t precision;       // PRECISION: decimal places of the program
    double dval;
    void* debugger;
    int32_t ival;
    descr_t* locals;         // local descriptor base
    void* ncom_bases;        // named COMMON bases
    descr_t** args;          // argument pointers
    void* gosub_base;        // address of the GOSUB stack base pointer
    void* gosub_top;         // address of the GOSUB stack top pointer
    int64_t word;
    interp_ctx_t* ictx;      // interpreter context; null for native levels
};

static_assert(offsetof(call_stack_t, modname) == 8 && offsetof(call_stack_t, lineno) == 24);
static_assert(offsetof(call_stack_t, precision) == 40 && offsetof(call_stack_t, dval) == 48);
static_assert(offsetof(call_stack_t, locals) == 72 && offsetof(call_stack_t, ictx) == 120);
static_assert(sizeof(call_stack_t) == 128);
