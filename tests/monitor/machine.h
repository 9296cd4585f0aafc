// Test bench of the monitor: a small machine (global segment, frame memory, semaphore set, one disk
// file of frames) made in a private folder with its own IPC key, and helpers that write frames, build
// PCBs and run a process of the machine in a forked child.
#pragma once
#include <cstdint>
#include <functional>
#include "monitor/monitor.h"
#include "monitor/mon.h"

namespace bench {

constexpr uint32_t kPcb0 = 10;         // PCB of line n: FID 10 + n
constexpr uint32_t kDbgPcb = 20;       // debugger PCB of line 0
constexpr uint32_t kCtxFrame = 30;     // gate context frame of line 0
constexpr uint32_t kCodeBase = 100;    // mode n = FID 100 + n; entry table FID 105
constexpr uint32_t kTableFrame = 40;

// Results the programs leave for the test (in the global segment, seen by parent and child).
struct results {
    int64_t v[64];
};

struct machine {
    int key = 0;
    int gshm = -1, fshm = -1, semid = -1;
    char dir[256] = {};
    char disk[300] = {};
    int nbuf = 0;
    uint32_t nframes = 0;
    MCB* m = nullptr;
    results* res = nullptr;
    buffer_header* headers = nullptr;
};

// Makes a machine with nbuf buffers and a disk of nframes frames (FIDs 1..nframes). Maps the global
// segment at its fixed address in this process. false on failure (everything made is removed).
bool create(machine& mc, int nbuf, uint32_t nframes);
void destroy(machine& mc);

// Frames on the disk file.
void write_frame(const machine& mc, uint32_t fid, const void* data4096);
void read_frame(const machine& mc, uint32_t fid, void* data4096);
// A PCB frame image: own FID, code base, debugger PCB, context frame; R2..R15 on the PCB itself.
void make_pcb(uint8_t* f, uint32_t fid, uint32_t code_base, uint32_t dbg_pcb, uint32_t ctx_fid);
// Links frames a and b on the disk (a's forward link b, b's backward link a).
void link_frames(const machine& mc, uint32_t a, uint32_t b);

// Makes this process line `line` of the machine: gmpcb, PIB, disk descriptors; a fresh start.
void enter(machine& mc, int line);

// Runs fn in a forked child; returns the child's exit code (or 128 + signal).
int in_child(const std::function<int()>& fn);

// The buffer header holding fid, or null (walks the whole header array).
buffer_header* resident(const machine& mc, uint32_t fid);

// Test routine for a free branch slot: records rdx in res->v[0], counts calls in res->v[1], and leaves
// the monitor with rdx as the result.
void hook_halt(vregs* r);
extern results* g_res;

}  // namespace bench
