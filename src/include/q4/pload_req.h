// Request of the program loader (Pload): filled by the loader, read by the run time.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/sdata.h"

struct descr_t;

// Entry routine of a loaded module: (argument count, argument descriptors, array blocks or null).
typedef int (*pload_entry_t)(int, descr_t*, void*);

struct pload_req_t {
    pload_entry_t entry;   // word 0
    sdata_t* name;         // program name
    uint64_t reserved;     // not read by the run time
    void* statp;           // status record, copied to __statp before a call
    char* modname;         // copied to __modname before a call
};

static_assert(sizeof(pload_req_t) == 40);
static_assert(offsetof(pload_req_t, name) == 8 && offsetof(pload_req_t, statp) == 24);
static_assert(offsetof(pload_req_t, modname) == 32);
