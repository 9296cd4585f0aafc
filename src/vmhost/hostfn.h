// The host functions: the native functions that the machine's virtual code (through the monitor's
// directory pfunctbl) and BASIC programs (through px_tbl) call by table number and slot, and the
// per-level record of host descriptors they open. A host-function number holds the table in bits
// 12..15, the argument count in 8..11 and the slot in 0..7. Every function sees native integers,
// native arrays of 32-bit words and plain addresses; failures are negative results, never exceptions.
// Raw system-library slots keep their numbers but take pointers only inside the host-call work area,
// the frame buffer segments, blocks handed out by the allocation slots and tracked streams; anything
// else is refused with -1 and errno EFAULT. Entry names keep C linkage.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "q4/hwswap.h"

// A table slot: called with the caller's argument words; unused trailing words are ignored.
typedef int64_t (*px_fn)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);

enum : int {
    PX_DIRSIZE = 16,
    PX_SV_SLOTS = 129,      // px_bi_sv, px_mqs_sv, px_socket_sv, px_user
    PX_COMMON_SLOTS = 112,  // px_bi_common
    PX_PY_SLOTS = 9,
    PX_VQXS_SLOTS = 10,
    PX_MAXARGS = 15,
    PX_FD_COUNT = 48,
    PX_ERR_NOFUNC = 138,    // BASIC run-time error: missing table or empty slot
};

// Table numbers of the directories.
enum px_table : int {
    PXT_SV = 0, PXT_MON = 1, PXT_SV2 = 2, PXT_COMMON = 6, PXT_MQS = 7, PXT_SOCKET = 11, PXT_PY = 12,
    PXT_VQXS = 14, PXT_USER = 15,
};

// Fields of a host-function number.
inline int px_num_table(unsigned n) { return (n >> 12) & 15; }
inline int px_num_argc(unsigned n) { return (n >> 8) & 15; }
inline int px_num_slot(unsigned n) { return n & 0xFF; }

// Kinds of a px_fd entry and how each is closed.
enum px_kind : uint8_t {
    PXK_FREE = 0,
    PXK_FD = 1,        // descriptor: close
    PXK_STREAM = 2,    // stream: fclose
    PXK_PIPE = 3,      // pipe stream: pclose
    PXK_SOCKET = 4,    // socket from p_socket: close
    PXK_SOCK_UNIX = 5, // socket from consume_socket class '/'
    PXK_SOCK_0 = 6,    // socket from consume_socket class '0'
};
struct px_fd_entry {
    uint8_t level;
    uint8_t kind;
    uintptr_t handle;  // descriptor number or stream address; 0 = free entry
    // The file the descriptor (a stream's own) held when it was recorded: a record is the program's
    // only while its number still holds that file (none when it could not be read).
    uint64_t dev, ino;
};

// Slots of px_bi_sv whose functions live in libraries above the host (run time, interpreter,
// bridges). Each owner stores its entry in px_upper[slot] at start-up; an unfilled slot answers -1.
enum px_upper_slot : int {
    PXU_SET_INTERRUPT = 28, PXU_SHMEM_INFO = 40, PXU_PLD_KILL = 41, PXU_PLD_MEM_INIT = 42,
    PXU_RESET_AT = 43, PXU_NCOMMON_FREE = 45, PXU_ACCESS_LOAD = 46, PXU_LOGON_LOAD = 47,
    PXU_LOGOFF = 48, PXU_TESK_ENV = 54, PXU_RESET_ENV = 55, PXU_PSTARTUP = 72,
    PXU_PSTRALLOC = 73, PXU_OBSOLETE = 74, PXU_PLD_CLEANUP = 75, PXU_PLD_MEM_ALLOC = 76,
    PXU_LISTMODES = 77, PXU_PLD_MEM_FREE = 79, PXU_PLD_MCHK = 84, PXU_PFIND = 92,
    PXU_DOUCMD = 111, PXU_SETUERR = 112, PXU_GETUERR = 113,
};

// Services of libraries above the host that the host functions read.
struct px_upcalls {
    void* rp_drivertbl;          // the outside-file driver table (slot 88 holds its address)
    void* const* py_table;       // the Python bridge's px_bi_py (table 12 of BASIC's directory)
    const void* vqxs_table;      // the VQXS client's px_bi_vqxs (table 14)
    int (*is_phantom)(void);     // 1 when this process is a phantom (no terminal modes around shells)
    // Bytes from p to the end of a string block the BASIC program gave the current host call as an
    // argument; 0 when p lies in none (the guard's region of BASIC strings).
    size_t (*arg_room)(const void* p);
};
extern "C" px_fn px_upper[PX_SV_SLOTS];
extern "C" px_upcalls px_up;

extern "C" {

// ---- directories and tables (constant data)
}  // extern "C"
template <size_t N>
using px_table_t = std::array<px_fn, N>;
extern const px_table_t<PX_SV_SLOTS> px_bi_sv;
extern const px_table_t<PX_COMMON_SLOTS> px_bi_common;
extern const px_table_t<PX_SV_SLOTS> px_mqs_sv;
extern const px_table_t<PX_SV_SLOTS> px_socket_sv;
extern const px_table_t<PX_SV_SLOTS> px_user;
// Entries 12 and 14 of the directories: forwarders to the bridges' own tables through px_up.
extern const px_table_t<PX_PY_SLOTS> px_fwd_py;
extern const px_table_t<PX_VQXS_SLOTS> px_fwd_vqxs;
extern "C" {
extern const px_fn* const px_tbl[PX_DIRSIZE];
// Fills the monitor's directory (gmpcb.pfunctbl): px_tbl with the monitor's own table `mon_table` in
// entry 1 and no Python entry.
void px_fill_pfunctbl(uint64_t* dir, const void* mon_table);
// Calls host function `number` of directory `dir` with the argument words; the caller keeps the
// part of the result its result type names (the low 32 bits for a 32-bit result). *err receives
// PX_ERR_NOFUNC for a missing table, a slot beyond the table or an empty slot (result -1).
int64_t px_call(const px_fn* const* dir, unsigned number, const int64_t* args, int* err);
// 1 when directory dir holds a function for `number` (px_call would call it).
int px_present(const px_fn* const* dir, unsigned number);
// The monitor's reach into these tables, set at the process's start-up: mon_up.functbl_fill puts
// the host's entries into gmpcb.pfunctbl (mon_init keeps its own entry 1), and mon_up.px_call
// calls a function through that directory.
void px_monitor_hooks(void);
// Calls host function `number` of BASIC's directory for a BASIC program. A program reaches only its
// own memory: each argument is checked by its slot's rule (hostfn_guard.cpp) before the call, and
// while the call runs no address in the machine's shared segments (the frame buffers, the global
// segment with the MCB and the PIBs, the ABS, the program cache) or in the monitor's host-call work
// area is an allowed region. A refused call answers -1 with errno EFAULT; err as for px_call.
int64_t px_call_program(unsigned number, const int64_t* args, int* err);

// ---- the host right (hostfn_rights.cpp)
// Whether the session may reach the host: the users file's right HOST of the user the log-on
// accepted (image/image.h user_item::RIGHTS), set by each log-on. A process before its first log-on
// runs the machine's own code (PX_RIGHT_MACHINE); after a log-on or a log-off it is
// PX_RIGHT_REFUSED unless the log-on's user holds the right. Slots sorted "host" (hostfn_slots.tsv)
// and the host command doors (psystem, popen, the monitor's system command, u-commands that start
// commands, the Python bridge, the symbolic debugger's editor) run only for PX_RIGHT_HOST; a
// program's "folder" slots then reach only the account's folder, MACHINE/accounts/ACCOUNT/.
enum { PX_RIGHT_MACHINE = -1, PX_RIGHT_REFUSED = 0, PX_RIGHT_HOST = 1 };
// Sets the session's right and its account (the account's folder; null or empty: none).
void px_set_session(int right, const char* account);
int px_host_right(void);
// 1 when a program may reach the host (PX_RIGHT_HOST).
int px_host_granted(void);
// 1 when the machine's own doors refuse the host to this process: a session of a user without the
// right (PX_RIGHT_REFUSED); the machine's own process before a log-on is not refused.
int px_host_refused(void);
// A file of the account's folder by a relative path that stays inside it (no "..", no symbolic link,
// no other file system); made 0700 on first use. A regular file only. -1 with errno EACCES when the
// path leaves the folder or the session has no account, else the system's errno. px_account_open
// answers a descriptor (close-on-exec), px_account_fopen a stream (neither recorded in px_fd).
int px_account_open(const char* path, int flags, int mode);
FILE* px_account_fopen(const char* path, const char* mode);
int px_account_unlink(const char* path);
// The monitor's check before a call of its directory (mon_up.px_refused): 0, or the errno that
// refuses table/slot to this process (EPERM: the slot reaches the host, px_host_refused()).
int px_monitor_refused(unsigned table, unsigned slot);

// ---- the work-area guard of raw system-library slots
// 1 when the n bytes at p lie inside one allowed region; px_str_ok also needs a zero byte there.
int px_ptr_ok(const void* p, size_t n);
int px_str_ok(const void* p);
// 1 when f is a standard stream or a stream recorded in px_fd.
int px_stream_ok(const void* f);
// Texts a library above the host hands a BASIC program as addresses (the VQXS client's items and
// messages): without these the program's host calls could not reach them. px_give allocates n
// bytes the program owns: it reads them and frees them with the free slot (null when no block is
// left). px_lend lets the program's calls reach n bytes the library keeps (-1 when no room is
// left); the library takes them back with px_unlend before it moves or frees them, and the program
// can never free them.
void* px_give(size_t n);
int px_lend(const void* p, size_t n);
void px_unlend(const void* p);

// ---- per-level host descriptors (px_fd)
// A record is dropped when its descriptor is closed by any path: the closing wrappers drop it, and a
// number that no longer holds the file it was recorded with (closed behind the record, or another
// file put on it) is no record: px_fd_held drops it, and the level's end never closes it.
extern px_fd_entry px_fd[PX_FD_COUNT];
int px_getlevel(void);
void px_open(uintptr_t handle, int kind);
void px_close(uintptr_t handle, int kind);
// 1 when the record's descriptor (a stream's own) still holds the file it was recorded with.
int px_entry_held(const px_fd_entry* e);
// 1 when px_fd records fd as a descriptor (not a stream) that still holds the file it was recorded
// with; a record whose number holds another file or none is dropped.
int px_fd_held(int fd);
// Drops every descriptor record of fd, at any level: fd is being closed behind its record (a
// stream's own descriptor, a close).
void px_forget_fd(int fd);
// The standard descriptors are a program's only as the process was given them: one a host call
// closed (p_close, a stream's close) is refused to programs from then on (px_standard_ok 0), and
// /dev/null is put on its number so that no file the process opens later ever takes it. The marks
// go with the session (px_set_session).
int px_standard_ok(int fd);
void px_standard_reset(void);
int p_closeall(void);
int p_open(const char* path, int flags, int mode);
int p_creat(const char* path, int mode);
int p_dup(int fd);
int p_close(int fd);
FILE* p_fopen(const char* path, const char* mode);
FILE* p_fdopen(int fd, const char* mode);
FILE* p_freopen(const char* path, const char* mode, FILE* stream);
int p_fclose(FILE* stream);

// ---- semaphores, switches, errno, empty slots
enum { PX_SEMOP_MAX = 34, PX_SEMCTL_MAX = 64 };
int p_semop(int id, const int32_t* ops, int count);
int p_semctl(int id, int num, int cmd, int64_t arg);
int _set_debug(void);
int huponerr(int request);
int Q4GetErrno(void);
void Q4SetErrno(int value);
int px_null(void);
int user0(void);
int user1(void);
int gethostid_mon(void);

// ---- small host functions
int stty(int request, int64_t buffer, const char* device);
int rdhex(int fd, char* text, int size);
int whex(int fd, const char* text);
const unsigned char* memxcpy(char* text, const unsigned char* src, int n);
int dtr(const char* device);
int64_t fsize(int fd);
int pcgetpid(int n);
int IsODBCProc(void);
void ShowNetworkError(void);
// Room of the attribute text of stty requests 0 and 1 (six fields, five marks, a zero byte).
enum { STTY_TEXT_MAX = 4 * 8 + 2 * 2 + 5 + 1 };

// ---- sockets and TLS
enum { PX_SSL_HANDLES = 16, PX_UNIX_PATH_MAX = 107, PX_ADDR_AREA = 128, PX_IP6_TEXT = 46 };
int p_accept(int sock, void* addr_out, int* port_out);
int p_accept_rec(int sock, void* addr_out, int* port_out);
int p_bind(int sock, int family, int64_t address, int port);
int p_connect(int sock, int family, const char* host, int port);
int p_socket(int family, int type, int protocol);
uint32_t getnamedhost(const char* name);
int consume_socket(int family, int type, int protocol, int cls);
int64_t p_recvfrom(int sock, void* buf, int64_t size, int flags, void* addr_out, int* port_out);
int64_t p_sendto(int sock, const void* data, int64_t len, int flags, const char* host, int port);
int p_getaddrinfo(const char* host, char* out);
int p_getaddrinfo_n(const char* host, char* out, size_t room);
int p_ssl_accept(int sock, unsigned char* byte_out, int* port_out, const char* cert,
                 const char* key, int* handle_out);
int p_ssl_connect(int sock, int family, const char* host, int port, int* handle_out);
int p_ssl_read(int handle, void* buf, int size);
int p_ssl_write(int handle, const void* data, int len);
int p_ssl_close(int fd, int* handle_word);
int p_starttls_accept(int sock, const void* peer, const char* cert, const char* key,
                      int* handle_out);
int p_starttls_connect(int sock, int* handle_out);
int p_starttls_connect_host(int sock, const char* host, int* handle_out);
// Trusted authorities of the TLS clients: a PEM file, or null for the system's store.
void px_ssl_set_ca(const char* ca_file);

// ---- Encrypt and Decrypt
int Encrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen);
int Decrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen);
int YX_bi_Encrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen);
int YX_bi_Decrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen);
// Encrypt (encrypt true) or Decrypt for a caller that owns in_room bytes from the input and
// out_room from the output: a call that would read or write past them is refused before it writes.
int px_crypt_within(bool encrypt, char* params, const unsigned char* in, size_t in_room, unsigned char* out,
                    size_t out_room, int* outlen);
// The machine's 32-byte value (the default key, and the start of streams stored before each stream
// carried its own): set directly, or read at first use from the key file that the configuration
// names ("cryptkey PATH": 32 bytes or 64 hexadecimal digits, a regular file no group or other user
// may read or write; unusable, every call needing it fails with -4). Unset, the built-in default
// with a warning in the error log.
void px_crypt_set_iv(const unsigned char iv[32]);
void px_crypt_set_key_file(const char* path);

// ---- host-user authentication
int hostauthenticate(const char* user, const char* password, int account_only);
int changeeuid(const char* user);
// Folder of the PAM service files (null: the system's); tests point it at a private folder.
void px_pam_set_confdir(const char* dir);

// ---- shell escape and pipe devices
int psystem(const char* command, FILE** stream_out, int* out1, int* out2, int mode);
int Q4open(const char* path, int flags);
int initerrno(void);
}  // extern "C"
// The fields of the monitor's tape-device record that the compressed tape files use; the monitor's
// pipe-tape driver fills one from its record.
struct ps_device {
    const char* name;     // tape file name
    int64_t comp_pid;     // receives the pid of the compression process
    uint32_t volume_ws;   // volume number, halves swapped
    int fd;               // open descriptor (-1 none)
};
inline int ps_volume(const ps_device* d) { return int(q4::hw_swap(d->volume_ws)); }
extern "C" {
int ps_open(ps_device* d, int write_flag);
int ps_write_lbl(ps_device* d, int end_flag);
int ps_read_lbl(ps_device* d, int end_flag);
// The shell of commands: the machine's configured shell, else "/bin/sh".
void px_set_shell(const char* path);
const char* px_shell(void);
// The command through that shell: run and wait (the wait status, -1 when it cannot start), or
// started with a stream to ("w") or from ("r") it; px_pclose closes such a stream (and forgets its
// px_fd entry) and answers the command's wait status (-1 for any other stream).
int px_shell_run(const char* command);
FILE* px_popen(const char* command, const char* mode);
int px_pclose(FILE* stream);

}  // extern "C"
