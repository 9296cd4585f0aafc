// A frame store held in memory: the frames lo..hi of a machine's disks, zeroed at the start. It is the
// store q4mkmachine builds a machine in before it writes the disk files, and the one the tests use.
// No locks: the store belongs to one process.
#pragma once
#include <cstdint>
#include "image/store/hfile.h"

struct hf_mem {
    hf_store s;
    frame* frames;  // frames[fid - lo]
    uint64_t gets, puts_written;
};

// Sets up m for the frames lo..hi with the overflow space record in space_fid. 0, or -1 without memory.
int hf_mem_open(hf_mem* m, uint32_t lo, uint32_t hi, uint32_t space_fid);
void hf_mem_close(hf_mem* m);
// The frame fid, or null outside the store.
frame* hf_mem_frame(hf_mem* m, uint32_t fid);
