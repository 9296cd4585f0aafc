// Services of the libraries above the monitor that the monitor calls: the host's error log, the run
// time's log-off and the debugger. The monitor sits below all of them, so it cannot name their entries;
// each owner stores its entry here at start-up (as the routines of the gate registry are registered),
// and the monitor skips a call whose slot is still empty. Owned by the monitor.
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {

struct mon_upcalls {
    // Appends a record to the machine's error log (code, data length, data).
    void (*logperr)(int code, int length, const void* data);
    // The run time's log-off of an API process leaving the monitor; it may change the exit result
    // the monitor keeps in its work area.
    void (*logoff)(int code);
    // The debugger: entry after a halt (reason), and the trace check of a dispatch or branch.
    void (*sdb_enter)(int reason);
    void (*sdb_chktrc)(void);
    // The debugger's look at a breakpoint trap (regs: the signal context's registers, the
    // interrupted address in slot 16): 1 when one of its breakpoints was hit and served, 0 when the
    // trap is not its own (the virtual debugger's breakpoint stop follows).
    int (*sdb_chkbp)(const uint64_t* regs);
    // The core dump of a process that took a fatal signal, with its default selection.
    void (*sdb_dumpcore)(void);
    // Service 51 of the virtual code (debugger switch, entry and data-watch requests); the service
    // slot keeps its abort when empty.
    void (*sdb_mbug)(struct vregs* r);
    // The host's signaler loop, run by the booting process and the signaler lines once they are set
    // up; its result ends the process. Empty: the process ends at once with 0.
    int (*signaler_main)(void);
    // The host's build of the buffer table and its age ring, called by the boot once the pool's
    // tables are laid out (gmpcb.free_ptr at the pool's first buffer).
    void (*buftbl_init)(void);
    // The host's call of function `number` (table << 12 | count << 8 | slot) of the directory dir
    // (gmpcb.pfunctbl) with the argument words; *err nonzero when the slot holds no function.
    int64_t (*px_call)(const uint64_t* dir, unsigned number, const int64_t* args, int* err);
    // The host's sorting of the directory's slots by reach (vmhost/hostfn_slots.tsv): 0 when this
    // process may call table/slot, else the errno that refuses it (a slot that reaches the host in a
    // session of a user without the host right). The system-command service asks for psystem's slot
    // (table 0, slot 85). Empty: every call is made.
    int (*px_refused)(unsigned table, unsigned slot);
    // The host's entries of that directory (every table but the monitor's own, entry 1), filled
    // by mon_init once the monitor's own entry is set. Empty: only entry 1 is there.
    void (*functbl_fill)(uint64_t* dir);
    // The image's end of the process's session, before its locks go: what the session has not
    // committed is put back. 1 done; 0 it cannot be done now, and the process is to leave its line
    // as a killed process does (its locks and its transaction's file kept for the machine's
    // put-back). Empty: the process has nothing to put back.
    int (*session_end)(void);
    // A client's slave: whether its client has gone (the request pipe closed); a process that waits
    // then ends as on SIGTERM (mon::end_if_asked). Empty: no client.
    int (*client_gone)(void);
    // A client's slave while it runs a command for the client: the command's terminal input, read
    // from the request pipe into buf (at most room bytes), waiting at most timeout_ms (-1: no limit).
    // The bytes read (> 0), 0 at the end of the input (the client closed the pipe), -1 when the time
    // ran out, -2 when the process was asked to end. Empty: the process's input is its own queue's.
    int (*client_input)(uint8_t* buf, int room, int timeout_ms);
    // The host's commands through the machine's configured shell: run and wait (the wait status),
    // or started with a stream of its output, and that stream closed (the wait status). Empty (a
    // monitor without its host): the system's own /bin/sh.
    int (*shell_run)(const char* command);
    FILE* (*shell_popen)(const char* command, const char* mode);
    int (*shell_pclose)(FILE* stream);
    // The host's placing of a descriptor the machine opened for itself (vmhost.h vm_machine_fd):
    // above the floor that keeps it from a program's numbers. Empty: the descriptor stays as opened.
    int (*machine_fd)(int fd);
};

// The one table; every slot is empty until its owner fills it.
extern mon_upcalls mon_up;

// A descriptor the monitor opened for itself (its journal, a disk, a queue's device), placed by the
// host (mon_up.machine_fd); fd as it is without a host.
inline int mon_machine_fd(int fd) { return mon_up.machine_fd ? mon_up.machine_fd(fd) : fd; }

// Nonzero while the process is in one of the debuggers' command loops: each debugger sets it on entry
// and clears it when it leaves. A terminal read that fails meanwhile is issued again later instead of
// acting on a hang-up of the terminal, which the debugger is reading itself.
extern uint8_t mon_in_debugger;

}  // extern "C"
