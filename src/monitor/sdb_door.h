// What the system debugger (src/debug, a library above the monitor) may do to the buffer pool and to
// its own process: the frame lookups of the pool with their use counts, a frame read for a display,
// a buffer's changes brought to the disk, and the two ways out of the debugger that do not return (a restart at the
// dispatcher, the end of the process). Owned by the monitor; every entry keeps the pool's rules
// (README: use counts, busy bytes, write states).
#pragma once
#include <cstdint>
#include "q4/buffer.h"

struct vregs;

namespace sdb_door {

// The operand pointer of a routine's call (the native address a service request names).
uint64_t operand(const vregs* r);

// The header holding frame fid with its use count raised, or null when the frame is not in memory.
buffer_header* find(uint32_t fid);
// As find, reading the frame from its disk when it is not in memory: null with *rc -2 when the
// FID is not legal or the read failed (the pool waits for a free buffer itself).
buffer_header* get(uint32_t fid, int* rc);
// Gives back the use count that find or get took.
void release(buffer_header* h);
// Raises the use count of a buffer the debugger already reaches (as find would), for a later release.
void hold(buffer_header* h);
// Brings a buffer's changes to its disk the one way frames get there: a write-back pass, which takes
// every modified frame with it. 1 nothing to do (no legal FID, not modified, or held from the
// writers), 0 the pass completed, -1 it did not (the buffer stays modified).
int flush_frame(buffer_header* h);
// Detaches every address register of the process.
void detach_all();
// True while the process runs inside the monitor (below the frame the monitor's main entry leaves
// through): only then can it be restarted at the dispatcher or ended as a halt. A host program that
// entered the debugger after its log-on returned is outside.
bool in_monitor();
// Restarts the process at the dispatcher (its registers as its PCB holds them).
[[noreturn]] void restart();
// Ends the process as a halt with code 11, without entering the debugger again.
[[noreturn]] void quit();

}  // namespace sdb_door
