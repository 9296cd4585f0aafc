// Private to the host process: steps of the start-up that live in other files of this folder or in
// neighbouring subsystems, and small helpers shared by the files of the folder.
#pragma once
#include <cstdio>
#include <csignal>
#include <ctime>
#include <sys/types.h>
#include "q4/buffer.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/dcb.h"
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

// Whether the machine a daemon serves is gone under it: its global segment removed (still attached,
// marked for destruction) or its folder gone. A daemon that finds it so ends (ipc.cpp): no stop
// will come for it, and it would keep the removed segments in memory.
bool vm_machine_gone(void);

// ---- the signaler (signaler.cpp): run by the booting process once the machine is up, or by a
// child of flusher 0 when the recorded signaler is gone
int signaler_main(void);
int restart_signaler(void);
int init_signaler(void);
void init_CB(void);
int signaler_shutdown(void);
void signal_PIB(const signaler_msg* msg);
void signal_PID(const signaler_msg* msg);
void test_PIB(const signaler_msg* msg);
void test_PID(const signaler_msg* msg);
// The sender's PIB named by the 8 bytes at field; null unless it is an entry of the PIB table.
PIB* get_mpib(const void* field);
void set_PIB_signal_status(PIB* sender, int kill_result);
void signaler_killall(const PIB* spared, int sig);
void db_pause(void);
void db_resume(void);
void flusher_set_coma(int on);
int pause_signaler(void);
int pause_signaler_cmd(void);
int resume_signaler_cmd(void);
extern int SignalerShutdown, IsSignalerRestart, signaler_alarm_seconds;
extern time_t auto_resume_time;

// ---- the flushers (flusher.cpp)
[[noreturn]] void flusher_main(int i);
void start_flushers(void);
void msg_flushers(flusher_msg* msg);
void flusher_flush(int code);
void stop_flushers(void);
int signal_flushers(int sig);
int set_flusher_cmd(int cmd);
int pause_flushers(void);
int resume_flushers(void);
void lflush(int i);
void sflush(int i);
void iflush(int i);
void flusher_lock(int i);
void flusher_unlock(int i);
int start_signaler(int i);
int isFlusher(int pid);
// The flusher and signaler control blocks on standard output (the -16 role and the status option).
void display_FLCB(void);
// The daemons' control blocks in the global segment (null before it is attached).
flcb_entry* flcb(int i);
slcb_block* slcb(void);
// A daemon's text log in the temporary folder, appended to (no symbolic link followed, made 0640).
FILE* vm_open_daemon_log(const char* name);
// The low 16 bits of the MCB's logging-level word (bits 12-15 the flushers', 8-11 the signaler's).
int mcb_gulmlog_get(void);
// The daemons' own signal handling: the alarm and SIGUSR2 only end a wait, SIGTERM sets the stop flag
// while the machine is shutting down or being killed, ended children are reaped.
void vm_daemon_signals(void);
extern volatile sig_atomic_t vm_stop_flag;
extern int vm_is_flusher;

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
