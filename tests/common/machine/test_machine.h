// The test machine of every suite. Each machine lives in a private folder (removed with all it holds
// when the machine goes, after a failed test too) and under an IPC key of its own (every segment,
// semaphore set and queue under it is removed with the machine), so that suites run side by side.
// Two kinds stand on that ground:
//  - TestMachine: the folder standing in for the library and temporary folders, the message file
//    installed there and a configuration file, for the host's start-up (vmhost suites);
//  - q4test::frame_machine: a small machine at the fixed addresses (global segment, frame memory,
//    semaphore set, one disk file and the disk table naming it, so that write-back runs as the
//    journalled passes of a booted machine, the journal beside the disk) with helpers that write
//    frames, build PCBs and run a process of the machine in a forked child (monitor suites).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/mcb.h"

namespace q4test {

// A new private folder /tmp/<prefix>.XXXXXX; its path ends with '/' ("" when it cannot be made).
std::string make_dir(const char* prefix);
// Removes the folder and everything below it (symbolic links are removed, not followed).
void remove_dir(const std::string& dir);
// A key K of the form 0x0Bppppss: unique per test process and call, under which no IPC object stands
// (one a killed test left is passed over), and clear of the bits that name the global, ABS and BASIC
// segments (0x80000000, 0xA0000000, 0xC0000000).
int make_key();
// Every key a machine with key K may use, and the removal of every IPC object under them (returns
// how many there were); the lines of `ipcs` output that name one of them.
std::vector<unsigned> keys_of(int key);
int remove_ipc(int key);
std::vector<std::string> ipcs_lines(int key);
// For its life, the lock of a key that tests share rather than own (key 1, which a file naming no
// machine's key gets): tests whose slaves may make objects under it, and a test that asserts none stays
// behind, hold it and so never look at each other's objects. Taken across processes (ctest -j).
class shared_key_lock {
public:
    explicit shared_key_lock(int key);
    ~shared_key_lock();
    shared_key_lock(const shared_key_lock&) = delete;
    shared_key_lock& operator=(const shared_key_lock&) = delete;

private:
    int fd_;
};

}  // namespace q4test

struct TestMachine {
    std::string dir;       // ends with '/'
    int key = 0;           // IPC key K
    TestMachine();
    ~TestMachine();
    // Writes the configuration file dir + name (mode 0644, owned by root); returns its path.
    std::string write_config(const std::string& text, const std::string& name = "tm");
    // A configuration that boots: core 2048 KB, the key, 10 lines, 2 phantoms, a disk, a tape, flush.
    std::string good_config(const std::string& extra = "") const;
    int remove_ipc() const { return q4test::remove_ipc(key); }
    std::vector<std::string> ipcs_lines() const { return q4test::ipcs_lines(key); }
    std::string read_file(const std::string& name) const;
};

namespace q4test {

constexpr uint32_t kPcb0 = 10;         // PCB of line n: FID 10 + n
constexpr uint32_t kDbgPcb = 20;       // debugger PCB of line 0
constexpr uint32_t kCtxFrame = 30;     // gate context frame of line 0
constexpr uint32_t kCodeBase = 100;    // mode n = FID 100 + n; entry table FID 105
constexpr uint32_t kTableFrame = 40;

// Results the programs leave for the test (in the global segment, seen by parent and child).
struct results {
    int64_t v[64];
};

struct frame_machine {
    int key = 0;
    int gshm = -1, fshm = -1, semid = -1;
    std::string dir;       // the private folder, ending with '/'
    std::string disk;      // the disk file in it
    int nbuf = 0;
    uint32_t nframes = 0;
    MCB* m = nullptr;
    results* res = nullptr;
    buffer_header* headers = nullptr;
};

// Makes a machine with nbuf buffers and a disk of nframes frames (FIDs 1..nframes) named by its disk
// table (MCB disk_cfg; its pass mark in the spare frame after the last FID). Maps the global
// segment at its fixed address in this process. false on failure (everything made is removed).
bool create(frame_machine& mc, int nbuf, uint32_t nframes);
// Detaches and removes the segments, the semaphores and the private folder with all in it.
void destroy(frame_machine& mc);

// Frames on the disk file.
void write_frame(const frame_machine& mc, uint32_t fid, const void* data4096);
void read_frame(const frame_machine& mc, uint32_t fid, void* data4096);
// A PCB frame image: own FID, code base, debugger PCB, context frame; R2..R15 on the PCB itself.
void make_pcb(uint8_t* f, uint32_t fid, uint32_t code_base, uint32_t dbg_pcb, uint32_t ctx_fid);
// The gate's code frames: the entry table (kCodeBase + 5) naming the gate stub of vasm at mode
// stub_mode for every function number except `without` (no entry; 0 for none), and the stub itself.
void write_gate_code(const frame_machine& mc, uint32_t stub_mode, int without = 0);
// Links frames a and b on the disk (a's forward link b, b's backward link a).
void link_frames(const frame_machine& mc, uint32_t a, uint32_t b);

// Makes this process line `line` of the machine: gmpcb, PIB, disk descriptors; a fresh start.
void enter(frame_machine& mc, int line);

// Runs fn in a forked child; returns the child's exit code (or 128 + signal).
int in_child(const std::function<int()>& fn);

// The buffer header holding fid, or null (walks the whole header array).
buffer_header* resident(const frame_machine& mc, uint32_t fid);

// Test routine for a free branch slot: records rdx in res->v[0], counts calls in res->v[1], and leaves
// the monitor with rdx as the result.
void hook_halt(vregs* r);
extern results* g_res;

}  // namespace q4test
