// The database image's own records above the frames: user items and the layout of the thin ABS (a
// D-pointer, how a dictionary item names a file, is the storage engine's: store/dptr.h). Shared by q4mkmachine, which writes them, and by the
// image's virtual routines, which read them (see README.md).
#pragma once
#include <cstddef>
#include <cstdint>

// A user item of the users file: id = the user's name.
namespace user_item {
// the password's crypt hash; the accounts, one per value; the user's rights, one per value
enum attr { HASH = 1, ACCOUNTS = 2, RIGHTS = 3 };
// The right to reach the host (host commands, host files outside the account's folder, other
// processes, IPC, the network): given by the SYSTEM administrator, who holds it from q4mkmachine.
constexpr char kRightHost[] = "HOST";
}

// The ABS: frames from the ABS base (mode = frame - base).
namespace abs_mode {
enum {
    SIGNATURE = 0,     // 0x55 0xDD at kSignatureAt
    OPCODES = 2,       // the BASIC opcode table: every opcode at the OPCODE_STUB
    COLD_START = 3,    // the boot process starts here
    GATE_STUB = 4,     // gate calls handed to the registry of virtual routines
    CP_ENTRIES = 5,    // the gate's entry table: every function number at the GATE_STUB
    PROCESS_START = 6, // every other line starts here (a fresh process starts at code base + 6)
    OPCODE_STUB = 7,   // an opcode without a routine of the image
    ABORT_STUB = 8,    // where a debugger PCB starts: an abort handed to the image
    COUNT = 16,        // frames of the ABS (abssize)
};
constexpr int kSignatureAt = 0x3DE;
constexpr uint8_t kSignature[2] = {0x55, 0xDD};
}
// Hand-over entries of the ABS stubs (vroutine_register_entry).
namespace abs_entry {
// SETTLE_KEPT has no stub: the signaler's helper runs it (monitor/gate/vroutine.h kVRoutineSettleKept).
enum { COLD_START = 1, PROCESS_START = 2, LOGON = 3, BAD_OPCODE = 4, ABORT = 5, SETTLE_KEPT = 6 };
}

// Passwords: a crypt hash ("$y$" yescrypt where libcrypt has it, else "$6$" SHA-512) with a fresh
// random salt, at the given cost (0: the library's default; a stored hash carries its own cost, so a
// check costs what the hash cost to make); 0, or -1 when no hash could be made. The clear text is
// never stored.
constexpr int kPwCostMax = 11;
int pw_hash(const char* password, char* out, size_t cap, int cost);
// 1 when password matches the stored hash, else 0 (also for a malformed hash).
int pw_check(const char* password, const char* hash);
