// Log-on and log-off of a native caller (the client API slave) and the SQL entry of TCL: the
// run-time side of the hand-over with the machine's log-on dialogue. _CP_logon builds the stacked
// answers, saves a return point and starts the process (tesk_init); the dialogue, once the log-on is
// complete, loads the level's main program through host slot 47 (_P_logon_load), which names
// _P_logon_init; that entry sets the level up for host-program callers and jumps back into
// _CP_logon. The monitor's log-off reaches _P_logoff (host slot 48).
#pragma once
#include <cstdint>
#include "runtime/cp.h"
#include "runtime/level.h"

// Slot 47 fills the level start record of runtime/level.h (the same seven words the loader fills)
// for a native entry: image = a 256-byte control block, module = the top of a 128-byte block (the
// main node's room), statp = the same top, loader6 = 1 (loaded).
// Control block words written for the monitor.
namespace nec {
constexpr int CONTROL_SIZE = 256;
constexpr int STACK_SIZE = 128;
constexpr int32_t KIND_NATIVE = 34;   // second int32
constexpr int AT_ENTRY = 40, AT_STACK = 48, AT_WORD3 = 80;
}  // namespace nec

// The stacked log-on input: exactly four fields (user, password, account, account password), each
// followed by the separator backslash-r, then a NUL. A field holding the separator or a NUL byte is
// refused, so no field can add or shift answers.
constexpr char LOGON_SEPARATOR[] = "\\r";

// _CP_logon's flags for a host-program process (the client-API slave, a tool inside a machine):
// negative for the host-program kind, with the start-up options such a process always asks for.
constexpr int LOGON_HOST_PROGRAM = -(0x42 | 0x800);

// The SQL engine's statement entry, filled by the library that carries the engine at start-up; the
// SQL entry of TCL does nothing while it is empty.
struct rt_sql_entry {
    int (*execute_direct)(const char* sql, int flags, const char* procedure);
    void (*remove_statement)(const char* procedure);
};
extern rt_sql_entry rt_sql;
// The engine's answer to the last statement the SQL entry ran: 0, or its message number (0 too when
// the line held no statement). The command that started the level reads it once the level ended.
extern int rt_sql_answer;

extern "C" {

extern CPSTR _P_logon_script;   // the stacked input while a host-program log-on is active
extern int32_t from_logoff;     // 0 none, 1 return point saved, 2 logged off while saved

// Builds the stacked input for the four fields into *out (a new VAR string); -1 when a field holds
// the separator or a NUL byte (nothing made).
int _CP_logon_script(CPSTR* out, CPSTR user, CPSTR password, CPSTR account, CPSTR account_password);

void _CP_terminate(void);
void _CP_cleanup(void);
int _CP_debug_set(int n);
void _CP_handle_sig(int n);

level_start_rec* _P_logon_load(level_start_rec* rec);     // host slot 47
// Fills rec for the SQL entry on the current level whatever log-on is active (slot 47 names the
// log-on entry while a host program's log-on input is kept): the command processor's SQL verb.
level_start_rec* _P_sql_load(level_start_rec* rec);
void _P_logoff(int exit_code);                            // host slot 48
void _P_logon_init(void);
void _P_sql_init(void);
void _P_sql_exit(int exit_code);

// The run time's completion of a log-on that the machine's dialogue let in: the level's main
// program loaded through host slot 47 and started through slot 72, then run; in a process that
// _CP_logon started it does not return. -1 when the load or the connect failed.
int _CP_logon_accept(void);
// A refused log-on: the stacked input is wiped before the monitor logs the process off.
void _CP_logon_refuse(void);

// Stores the run time's entries in the host-function slots of px_bi_sv that it owns (px_upper).
void rt_host_slots_fill(void);

}  // extern "C"
