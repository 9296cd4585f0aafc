// The monitor's doors for native code (gate/): the gate `tesk` with its resume service and the record
// of the level it serves, the main entry `teskmon`, the signal door `sigmon`, `pgetpid`,
// `flushsystem`, and the virtual code's import table. The native entries owned by the rest of the
// monitor are declared by their owners: the buffer-pool lock in pool.h, the write-back and pause in
// writeback/writeback.h, the signaler's requests and `pkill` in sysctl.h.
#pragma once
#include <cstdint>

extern "C" {

// The gate. code is a cp_code: argument count in bits 24..31, call class in 16..23 (1 function call,
// 0 connect/disconnect), function number in 8..15 (0 connect, 1 disconnect, 2..255 a virtual routine),
// operation in 0..7. The arguments follow as 64-bit words (integers by value, strings as the address
// of the caller's sdata_t pointer, files as the address of their file_ref).
// For a call or a disconnect, context is the level's cp_context (the slot of __CPid for __level);
// for a connect, the address of the pointer that receives it.
// Connect returns 0 (context stored), -2 when the context frame is not resident (nothing stored) or -1
// when the entry table cannot be read. A function call returns the routine's result; a call whose
// function has no routine or entry, or whose argument count is above 16, returns -1 and copies
// nothing past the 16 slots of `cp_args`.
int tesk(void* context, uint32_t code, ...);

// Runs the calling process as a process of the machine until it is logged off, halted or the
// machine shuts down. pinfo is the start-up record filled by tesk_init.
int teskmon(void* pinfo);

// The signal handler's door: interrupt code, the interrupted registers (15 words or null), 0 and two
// words of signal information.
int sigmon(int code, void* regs, int zero, int word1, int word2);

// Unix pid of PIB n (n >= 0), of the own PIB (-1), the signaler (-2) or flusher 0 (-3); -1 if none.
int pgetpid(void* mcb, int n);

// Flush every modified frame and stop the machine (the signaler's shutdown).
void flushsystem(void);

// The resume service (service 54): back to the native caller of the gate, the virtual code to go
// on after the service's call when the caller resumes it.
void r_cp_resume(struct vregs* r);

// The current program level (0..15) and whether native code is running a level (1) or the process is
// inside the monitor (0). Kept current by the gate; the run time and the signal handler read them.
extern int32_t __level;
extern int32_t __incrun;

// Slots of the virtual code's import table (ld_import_lx64) by what they hold. The monitor fills the
// system library's and its own; each library above stores its own at start-up with ld_import_set.
enum ld_import_slot : int {
    LDI_SIGHOLD = 23, LDI_SIGRELSE = 24, LDI_SIGSET = 25,
    LDI_INCRUN = 74, LDI_LEVEL = 75, LDI_SIGHNDL = 76, LDI_STRUCTURE = 77,
    LDI_CHARS_CLASSES = 78, LDI_CHARS_FLP = 79, LDI_CHARS_STD = 80, LDI_CHARS_UPR = 81,
    LDI_PX_BI = 86, LDI_PX_BI_SV = 87, LDI_PX_USER = 88, LDI_PX_SOCKET_SV = 89,
    LDI_PX_GETLEVEL = 97,
};
extern uint64_t ld_import_lx64[];
void ld_import_set(int slot, const void* address);
// The monitor's own slots (mon_init, at every process start); the others' stores are kept.
void ld_import_init(void);

}  // extern "C"
