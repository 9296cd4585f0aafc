// The virtual-machine host process: the start-up that turns a Unix process into a process of a
// machine (tesk_init), its configuration and message file, the machine's shared memory, semaphores and
// message queues, the process slot, and the signal handler and process primitives. Entry names keep
// C linkage: the monitor, the run time and assembly reach them by their plain names.
#pragma once
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <pwd.h>
#include <sys/types.h>
#include "q4/asm_offsets.h"
#include "q4/einfo.h"
#include "q4/pinfo.h"

// Fixed attach addresses and key bits of a machine's objects.
enum : uintptr_t {
    VM_GLOBAL_ADDR = 0x3f000000,
    VM_BUFFER_ADDR = 0x40000000,
    VM_ABS_ADDR = 0x3e000000,
    VM_BASIC_ADDR = 0x3c000000,
};
enum : uint32_t {
    VM_KEY_GLOBAL = 0x80000000u,  // global segment, semaphore set, flusher queue
    VM_KEY_ABS = 0xA0000000u,
    VM_KEY_BASIC = 0xC0000000u,
    VM_KEY_TAPE = 0x7a9e0000u,
};
enum { VM_NSEMS = 5, VM_FLCB_COUNT = 63, VM_CB_SIZE = 56, VM_EMCB_SIZE = 64 };

// Buffer-segment descriptor (56 bytes): entries of SHMCB in the global segment and of the private
// list Buffers, kept in address order.
struct shm_desc {
    char* base;
    char* mbase;         // mapped base
    char* first_hdr;     // first buffer header of the mapping
    int64_t size;        // bytes
    int64_t mlen;        // mapped length
    int32_t id;
    int32_t key;
    shm_desc* next;
};
static_assert(sizeof(shm_desc) == 56);

// What a start-up that fails answers (tesk_init's result is the negated status): the machine named is
// not running; its configuration or message file cannot be used (missing, not a regular file, not
// root's or the user's own, not understood).
enum { VM_START_NOT_RUNNING = 100, VM_START_CONFIG_REFUSED = 1030 };

extern "C" {

// ---- the machine's own descriptors
// Every file the machine opens for itself in a process (the disk, the write-back journal, the
// transaction file, logs, queues, the configuration, the link secret ...) goes through
// vm_machine_fd: it moves the descriptor to the lowest free number at or above VM_FD_FLOOR,
// close-on-exec, and closes the number the open gave. So no machine file ever sits on 0-2 (which a
// program and the commands it starts take as their own), and none takes a low number a program's
// host calls are given; a program's own descriptors are those px_fd records (hostfn.h).
enum { VM_FD_FLOOR = 64 };
// The moved descriptor, or fd itself when it is negative (errno kept). When no number at or above
// the floor is left it takes the lowest above 2; when even that fails, -1 (EMFILE) and fd is closed.
int vm_machine_fd(int fd);

// ---- start-up and wrap-up
int tesk_init(const char* name, int slot, const char* tty, int nouser, int kind, int printer,
              int pllprinter, const char* bootarg, const char* logon_input, char* stty, int dbflg,
              int nice, int quiet, int flags);
[[noreturn]] void tesk_init_exit(int status, const char* message);
int tesk_init_wrap(int code);
void tesk_init_globals(void);
void setup_stdio(void);
void tesk_init_printer_parallel(void);
void tesk_init_line0(void);
void tesk_init_update_ps(const char* name, const char* role);
void show_pinfo(const pinfo_t* p);

extern pinfo_t pinfo;          // this process's start-up record
extern pinfo_t* shm_pinfo;     // the shared copy in the global segment
extern einfo_t* einfo;         // the extended information area in the global segment
extern int isphant, isphant_orig, isprinter, ispll, iQ4tel, booting, no_virtual, doflush;
extern char ttynm[64];
extern char errmsg[200];
extern jmp_buf Q4JumpBuf;
extern struct passwd* pwent;
extern char** q4argv;
extern int q4argc;
extern const char monrel[];    // "10.3.2.M2"
extern const char mondate[];   // "08 Jul 2020"

// Appends one record to the machine's error log "yx.log" in the user temporary folder: time, IPC
// key, code, the process's line, the data length (at most 2,047), the monitor's release label, the
// data padded to 4 bytes and a trailer holding the record's length less 4, so that the log can be
// read backwards. One write per record; a missing log file drops the record (it is never created).
void logperr(int code, int length, const void* data);

// Services of the libraries above the host that the start-up and the signal handler call. The host
// cannot name their entries; each owner stores its entry here before it calls tesk_init, and the
// host skips a call whose slot is still empty.
struct vm_upcalls {
    // The interpreter's shared program cache over the BASIC segment at pld_mem_base: mode 1 after
    // this process attached the segment, mode 0 once the machine's first process has booted.
    int (*pld_mem_init)(int mode);
    // The web-services bridge: the acquire request of the process in slot `slot`.
    int (*ws_acquire_reply)(int slot);
    // The run time: 1 when program level `level` has its run-time record, with its interrupt
    // handler (null when it has none) in *handler; 0 when the level has no record.
    int (*level_handler)(int level, void (**handler)(int));
    // The run time: the casing and class tables of a loaded language file (1,696 bytes: the upper-case
    // map at byte 160, the case-flip map at 672, the class table at 1,440).
    void (*lang_tables)(const unsigned char* file);
    // The interpreter: a request to end the process came while it may be running a program that
    // never enters the machine; the program looks at it at its next instruction. Called from the
    // signal handler: it only sets flags.
    void (*program_look)(void);
};
extern vm_upcalls vm_up;
// The web-services bridge's mark in this process's own PIB entry, made when it answers its ACQUIRE:
// with keep_value, the client's 24-bit value goes into the entry's client word, else the entry's
// terminal word is cleared. Only the entry of this process's own slot is ever written (pib names
// it and no other live process holds it): 0, or -1 with nothing written.
int vm_pib_ws_mark(int pib, int keep_value, int32_t value);
// The BASIC segment as this process attached it (null and 0 before the attach).
extern char* pld_mem_base;
extern long pld_mem_basesize;

// ---- configuration and message file
int tesk_init_quick_read_config(const char* name);
struct passwd* tesk_init_config(const char* name, char* user);
int parse_config(FILE* f, char* user);
void config_disk(int line);
void config_tape(int line);
void build_msg(void);
int filter_data(const char* text, char* out, long len);
long count_line(const char* text, long len);
[[noreturn]] void tesk_syntax(int line, const char* text);
int tesk_init_dup_disk(void);
// Ends the start-up (status 1) when the running machine found under the configuration's key is not
// the one the configuration describes (its first disk is another file): two folders made with the
// same key share the key's objects, and a log-on through the second must not reach the first.
void tesk_init_same_machine(const char* name);
extern char** msg;             // message-file lines, from line 0
extern long msg_count;
extern int group_list[8];      // group ids allowed to use the machine (0 = none)
// Writes the message file of the database image into dir (a folder ending in '/'): 0 or -1.
int tesk_install_msgfile(const char* dir);

// ---- shared memory, semaphores and message queues
void tesk_init_mcb_attach(long* size);
int tesk_init_check_virtual(int slot, int kind);
void tesk_init_ipc_make(void);
void tesk_init_setup_shm_info(void);
void tesk_init_update_shm_info(const char* user);
struct passwd* tesk_init_update_info(char* user);
void tesk_init_ipc_connect(long size);
void tesk_init_basic_attach(void);
void tesk_init_bs_attach(void);
void tesk_init_abs_attach(struct passwd* pw, int flags);
int set_abs(int locked);
long ATB_compare(const void* a, const void* b);
void buftbl_init(void);
char* cvt_atb(const void* addr);
void detach_allmem(void);
extern int gshmid, ashmid, cshmid, ipc_changed;
extern int64_t MaxShmSegSz;
extern shm_desc* Buffers;
extern shm_desc* SHMCB;
extern char* FLCB;
extern char* SLCB;
extern char* EMCB;
// The keys of every IPC object a machine with key K may have: its frame-buffer segments (K and the
// keys after it, up to the next multiple of 4), the global segment with the semaphore set and the
// flusher queue, the ABS and BASIC segments, the signaler queue (K) and the tape queue. At most n are
// written to out; returns how many.
int vm_machine_keys(uint32_t key, uint32_t* out, int n);
// Longest wait, in seconds, of a client log-on for a machine that no process runs (then the start-up
// fails with "Virtual Machine '%s' is not running").
extern int vm_connect_wait;

// ---- process slot, machine check, halt and shutdown
void tesk_init_pibcheck(void);
int tesk_init_pib_allocate(void);
void tesk_init_dcdon(int flags);
void tesk_init_setuid(struct passwd* pw);
// The host user the configuration file names ("" when it names none), as the quick read found it.
const char* vm_config_host_user(void);
// Makes a privileged process the host user name for good: the user's groups, then its real,
// effective and saved group and user ids (root cannot be reached afterwards), and HOME, USER,
// LOGNAME and SHELL from its passwd entry. 0, or -1 with errno and *failed naming the step.
int vm_become_user(const char* name, const char** failed);
void killproc(int slot, pid_t pid);
void kill_process(void);
void disable_signal(void);
void mon_halt(int code, const char* name);
void mon_shutdown(int code, int flush);
void SetODBCIPAddr(const void* addr);
void SetWSIpAddr(const void* addr);
extern void* OdbcIpAddr;
extern void* WSIpAddr;

// ---- signals and process primitives
void tesk_init_signals_temp(void);
void tesk_init_signals(void);
void tesksigaction(int sig, const char* name, struct sigaction* act);
void sighdlr_local(int sig, siginfo_t* info, void* ctx);
void sighdlr(int sig, siginfo_t* info, void* ctx);
int _P_set_sighup(void);
void sig_term_init(int sig);
void sig_int_semall(int sig);
void sig_child(int sig);
void sig_winch(int sig);
void sig_danger(int sig);
int nap(int ms);
int sighold(int sig) noexcept;
int sigrelse(int sig) noexcept;
__sighandler_t sigset(int sig, __sighandler_t handler) noexcept;
int tesk_alarm(int tenths);
extern struct sigaction act, act2, act_term_init, oact;
extern volatile int InSegv, was_alarm;

// Jump record of _P_setjmp: rsp after the call, return address, rbp, rbx, r12, r13, r14, r15.
typedef int64_t P_jmpbuf[8];
static_assert(sizeof(P_jmpbuf) == JB_R15 + 8 && JB_RET == 8 && JB_RBP == 16);
int _P_setjmp(P_jmpbuf rec) __attribute__((returns_twice));
[[noreturn]] void _P_longjmp(P_jmpbuf rec, int value);
int _P_tas_(volatile int32_t* word);
int _P_fetch_add(volatile int32_t* word, int value);

}  // extern "C"
