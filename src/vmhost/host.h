// Private to the host process: steps of the start-up that live in other files of this folder or in
// neighbouring subsystems, and small helpers shared by the files of the folder.
#pragma once
#include <cstdio>
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

extern "C" {

// Terminal modes, language file (the terminal step of the start-up).
void tesk_init_termio(char* stty);
void _P_reset_term(void);
void _P_set_term(void);
void _P_chg_teskterm(int brk, int esc);
void tesk_init_set_lang(void);
extern int manual;
extern int clocal_flag_global;

// Boot, disks and ABS restore. The boot menu forks the flush process, which boots the machine in
// the monitor (vm_flush_process is 1 in it) while the booting line 0 waits at the connection gate.
int tesk_init_boot(const char* bootarg);
int tesk_init_disks(int niceincr);
int bootopt(int in, int out);
int confirm(int in, int out);
tape_entry* gettape(tape_entry* tapes, int count, const char** arg);
int absrestore(int in, int out, tape_entry* tapes, int ntapes, disk_entry* disks, int abs_base, int abssize,
               unsigned char* buf, const char** arg);
int fillread(int fd, void* buf, int len);
int copydisk(int disk, int dev, unsigned char* data, unsigned char* frame, int len);
int getabssize(const unsigned char* first, int abssize);
extern int vm_flush_process;

// The signaler's main loop (run by the booting process once the machine is up).
int signaler_main(void);

// Flusher and signaler control blocks (the -16 role prints them).
void show_flusher_blocks(void);

}  // extern "C"

// The attached MCB (null before the global segment is attached).
inline MCB* vm_mcb() { return reinterpret_cast<MCB*>(pinfo.ra); }
// PIB n of the machine, or null when there is no PIB table.
PIB* vm_pib(int n);
// Points shm_pinfo and einfo into a global segment at base and the text and table fields of pinfo
// into einfo.
void vm_point_info(char* base);
// Nice value computed from the configuration and the process's role.
int vm_nice_value(void);
// The password entry of the machine's user, null when user is empty; a user that does not exist ends
// the start-up with "User '%s' does not exist".
struct passwd* vm_user_entry(const char* user);
// Opens a log or exit file at a fixed name without following a symbolic link, created mode 0640.
int vm_open_fixed(const char* path, int flags);
// The connection gate (semaphore 0) is held by this process between passing it and entering the
// monitor, which opens it again; a start-up that fails in between gives it back.
extern "C" int vm_gate_held;
void vm_release_gate(void);
// Signaler pid through the monitor; 1 when pid names a process that exists.
int vm_signaler_pid(void);
int vm_alive(int pid);
