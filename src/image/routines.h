// The virtual routines of the database image: the C++ routines behind the gate's function numbers and
// the ABS hand-over entries, registered with the monitor's registry (monitor/gate/vroutine.h). They run
// inside the process that called the gate, on its items in the machine's hashed files.
//
// Contract kept with the run time's callers (operands exactly as they pass them in cp_args):
// - strings arrive as the address of the caller's sdata_t pointer; a routine that returns text
//   stores a VAR block there (reusing the old block when it is not STATIC and has room);
// - files arrive as the address of their file_ref, which OPEN fills;
// - results: 0 or more success; -2 not found (READ), -1 not found (READV), -5 locked by another
//   process, -27 updates not permitted; other negative numbers are failures of the hashed files
//   (hf_rc) and reach the caller as they are.
// - Updates run under the group update lock, reads under the group read lock; item locks are the
//   monitor's (monitor/locks.h), at the program level of the call.
#pragma once
#include <cstdint>

extern "C" {

// Registers every routine and hand-over entry of the image (idempotent); returns how many the
// registry refused (0). Runs before main in every program that links the image whole (the product
// does); tests call it themselves.
int image_register(void);

// The two steps of the log-on that belong to the run time and the loader (host slots 47 and 72, and
// the log-off of slot 48), filled at the product's start-up. accept completes a log-on that the
// dialogue let in (load the level's main program and start it; in the product it does not return; a
// negative result is a failed completion, which ends the session like a refusal). refuse runs before
// a refused or ended session leaves the monitor, whose exit then logs the process off (mon_up.logoff).
// An empty accept refuses every log-on; an empty refuse is skipped.
struct image_logon_ops {
    int (*accept)(void);
    void (*refuse)(void);
};
extern image_logon_ops image_logon;

// The interpreter's whole verification of an object module (the image links no interpreter code),
// filled at the product's start-up: null when the module would run, else why written into `why`
// (the instruction and the reason). CATALOG refuses what it refuses; unset, CATALOG checks the
// module's header alone and the interpreter verifies the rest at the program's first entry.
extern const char* (*image_module_fault)(const uint8_t* module, size_t n, char* why, size_t why_n);

// Why this process's last log-on was refused by the dialogue, for the process's own operator (the
// tools print it on standard error; nothing of it goes to a client): an unknown user and a wrong
// password are one reason, and the account is told apart only once they were right.
enum image_logon_refusal {
    IMAGE_LOGON_NOT_REFUSED = 0,
    IMAGE_LOGON_BAD_USER_OR_PASSWORD = 1,
    IMAGE_LOGON_BAD_ACCOUNT = 2,     // no such account, or not one of the user's
    IMAGE_LOGON_NOT_COMPLETED = 3,   // let in, but the session could not be started
    IMAGE_LOGON_DISK_FAILING = 4     // the users file out of reach: no write-back pass reaches the disk
};
int image_logon_refused_why(void);
// The same in words, or the start-up's failure that _CP_logon left in _CP_errno (no free line, the
// machine not running); null when neither tells.
const char* image_logon_refusal_text(void);
// The line of the machine's message file that tells a client the same cause: a fixed text, which
// names nothing read from the files the client named (one text for every configuration refused).
// The dialogue's refusals have none: a client is told nothing of a wrong password, an unknown user
// or an account it may not use (0).
enum image_logon_message {
    IMAGE_MSG_LOGON_NOT_RUNNING = 370,
    IMAGE_MSG_LOGON_NO_LINE = 371,
    IMAGE_MSG_LOGON_NO_CONFIG = 372,
    IMAGE_MSG_LOGON_START_FAILED = 373,
    IMAGE_MSG_LOGON_NOT_COMPLETED = 374,
    IMAGE_MSG_LOGON_TIMED_OUT = 375,
    IMAGE_MSG_LOGON_DISK_FULL = 376,
};
int image_logon_refusal_message(void);

// The account the process logged on to (its master dictionary's file_ref words), 0 before a log-on.
int image_account(uint32_t* md_mod, int32_t* md_base);

}  // extern "C"
