// The host-function tables and their directories: constant arrays of function addresses indexed by
// slot, reached by table number through px_tbl (BASIC) or the monitor's pfunctbl. Slots whose
// functions live in libraries above the host hold a forwarder to px_upper[slot], which the owning
// library fills at start-up; a forwarder whose slot is still empty answers -1. Raw system-library
// slots hold the guarded forms of hostfn_guard.cpp.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <csignal>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/upcalls.h"
#include "vmhost/hostfn.h"
#include "vmhost/hostfn_guard.h"
#include "vmhost/vmhost.h"

// A function number is split into a table and a slot, and px_call runs what it finds there, once
// px_present has confirmed the slot is filled. Functions of many signatures share one pointer type
// and are handed fifteen 64-bit arguments. Forwarders look up their target at call time, which
// lets the tables stay constant while libraries register later. px_monitor_hooks gives the monitor
// the same call path and must run before the monitor uses those hooks.
px_fn px_upper[PX_SV_SLOTS];

namespace {

// The fifteen parameters match the fifteen words px_call passes; this list, V15 and that call have
// to change together.
#define A15 int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6, \
            int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11, int64_t a12,        \
            int64_t a13, int64_t a14
#define V15 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14

// Each slot number makes a separate function, so the address in the table already carries the
// slot. The forwarder itself counts as present: an unfilled slot gives -1 with the error word at
// 0, not PX_ERR_NOFUNC.
template <int Slot>
int64_t upper(A15) {
    px_fn f = px_upper[Slot];
    return f ? f(V15) : -1;
}
// Two things may be missing, the whole table or one entry in it, and both answer -1. A table that
// is supplied must reach at least to the highest slot forwarded.
template <int Slot>
int64_t python(A15) {
    px_fn f = px_up.py_table ? reinterpret_cast<px_fn>(px_up.py_table[Slot]) : nullptr;
    return f ? f(V15) : -1;
}
template <int Slot>
int64_t vqxs(A15) {
    const px_fn* t = static_cast<const px_fn*>(px_up.vqxs_table);
    px_fn f = t ? t[Slot] : nullptr;
    return f ? f(V15) : -1;
}

// The cast drops the real signature. Calls through it rely on the platform's calling convention
// letting a function ignore arguments beyond its own, so only integer and pointer parameters fit.
template <typename R, typename... T>
constexpr px_fn fn(R (*f)(T...)) { return reinterpret_cast<px_fn>(f); }
#define U(slot) &upper<slot>

struct slot_fn { int slot; px_fn f; };
// Slots not listed stay null and px_present reports them absent. Each listed slot must be below N.
// The function is not constexpr, so static initialisers elsewhere cannot count on its table being
// filled yet.
template <size_t N>
px_table_t<N> table_of(std::initializer_list<slot_fn> list) {
    px_table_t<N> t{};
    for (const slot_fn& e : list) t[size_t(e.slot)] = e.f;
    return t;
}
// The first used slots answer through px_null and the remainder stay null, which px_call reports
// as PX_ERR_NOFUNC.
template <size_t N>
px_table_t<N> filled(size_t used) {
    px_table_t<N> t{};
    for (size_t i = 0; i < used; i++) t[i] = fn(px_null);
    return t;
}

// Plain system-library slots with no address among their arguments.
int64_t getpid_() { return getpid(); }
int64_t getpgrp_() { return getpgrp(); }
int64_t getppid_() { return getppid(); }
// These wrappers narrow each argument to the system type and widen the result to 64 bits, so a
// failure arrives as a full -1.
int64_t kill_(int64_t pid, int64_t sig) { return kill(pid_t(pid), int(sig)); }
int64_t lseek_(int64_t fd, int64_t off, int64_t wh) { return lseek(int(fd), off, int(wh)); }
int64_t pause_() { return pause(); }
int64_t semget_(int64_t k, int64_t n, int64_t f) { return semget(key_t(k), int(n), int(f)); }
int64_t shmget_(int64_t k, int64_t n, int64_t f) { return shmget(key_t(k), size_t(n), int(f)); }
// The result is the address of the library's own static text, which a later call may overwrite, or
// 0 when there is no name.
int64_t ttyname_(int64_t fd) { return int64_t(ttyname(int(fd))); }
int64_t tzset_() { tzset(); return 0; }
int64_t alarm_(int64_t s) { return alarm(unsigned(s)); }
int64_t sync_() { sync(); return 0; }
int64_t fdatasync_(int64_t fd) { return fdatasync(int(fd)); }
int64_t umask_(int64_t m) { return umask(mode_t(m)); }
int64_t getlogin_() { return int64_t(getlogin()); }
int64_t set_abs_(int64_t locked) { return set_abs(int(locked)); }
// The sign is tested first because a negative length turned into size_t would become huge. A bad
// length or buffer gives EFAULT without reaching the system call; recv_ and send_ follow the same
// pattern.
int64_t gethostname_(int64_t b, int64_t n) {
    return (n >= 0 && px_ptr_ok(reinterpret_cast<void*>(b), size_t(n)))
               ? gethostname(reinterpret_cast<char*>(b), size_t(n)) : (errno = EFAULT, -1);
}
// inet_addr returns an unsigned 32-bit value, so text it cannot parse comes back as 4294967295,
// while a bad pointer gives -1.
int64_t inet_addr_(int64_t s) {
    return px_str_ok(reinterpret_cast<void*>(s)) ? int64_t(inet_addr(reinterpret_cast<char*>(s)))
                                                 : (errno = EFAULT, -1);
}
int64_t listen_(int64_t s, int64_t n) { return listen(int(s), int(n)); }
int64_t recv_(int64_t s, int64_t b, int64_t n, int64_t f) {
    return (n >= 0 && px_ptr_ok(reinterpret_cast<void*>(b), size_t(n)))
               ? recv(int(s), reinterpret_cast<void*>(b), size_t(n), int(f)) : (errno = EFAULT, -1);
}
int64_t send_(int64_t s, int64_t b, int64_t n, int64_t f) {
    return (n >= 0 && px_ptr_ok(reinterpret_cast<void*>(b), size_t(n)))
               ? send(int(s), reinterpret_cast<void*>(b), size_t(n), int(f)) : (errno = EFAULT, -1);
}
int64_t shutdown_(int64_t s, int64_t h) { return shutdown(int(s), int(h)); }
int64_t getsockopt_(int64_t s, int64_t l, int64_t o, int64_t v, int64_t len) {
    socklen_t* lp = reinterpret_cast<socklen_t*>(len);
    // The length word must be checked before it is read, since its value is the room to check at
    // v. The order of the two tests therefore matters.
    if (!px_ptr_ok(lp, sizeof *lp) || !px_ptr_ok(reinterpret_cast<void*>(v), *lp))
        return errno = EFAULT, -1;
    return getsockopt(int(s), int(l), int(o), reinterpret_cast<void*>(v), lp);
}
int64_t setsockopt_(int64_t s, int64_t l, int64_t o, int64_t v, int64_t len) {
    // Unlike getsockopt_, the length comes as a value and not through a pointer.
    if (len < 0 || !px_ptr_ok(reinterpret_cast<void*>(v), size_t(len))) return errno = EFAULT, -1;
    return setsockopt(int(s), int(l), int(o), reinterpret_cast<void*>(v), socklen_t(len));
}
int64_t drivertbl_() { return int64_t(px_up.rp_drivertbl); }

}  // namespace

// Slot 88 of px_bi_sv is data for the virtual code (the driver table's address), not a function; the
// virtual code reads the word, so the slot holds a function that answers the address when called.
const px_table_t<PX_SV_SLOTS> px_bi_sv = {{
    fn(pxg::chdir_), fn(pxg::chmod_), fn(pxg::chown_), fn(p_close), fn(p_creat), fn(p_dup),
    fn(pxg::free_), fn(p_fclose), fn(p_fdopen), fn(pxg::printf_), fn(pxg::sprintf_),        // 0-10
    fn(pxg::fgetc_), fn(pxg::fgets_), fn(pxg::rdhex_), fn(p_fopen), fn(pxg::fprintf_), fn(pxg::fputc_),
    fn(pxg::fputs_), fn(p_freopen), fn(getpid_), fn(getpgrp_),                               // 11-20
    fn(getppid_), fn(pxg::ioctl_), fn(kill_), fn(lseek_), fn(pxg::malloc_), fn(p_open),
    fn(pause_), U(PXU_SET_INTERRUPT), fn(pxg::read_), fn(pxg::semctl_),                           // 21-30
    fn(semget_), fn(pxg::semop_), fn(pxg::shmctl_), fn(shmget_), fn(pxg::shmat_), fn(pxg::strcpy_),
    fn(pxg::wait_), fn(pxg::write_), fn(p_closeall), U(PXU_SHMEM_INFO),                      // 31-40
    U(PXU_PLD_KILL), U(PXU_PLD_MEM_INIT), U(PXU_RESET_AT), fn(_set_debug), U(PXU_NCOMMON_FREE),
    U(PXU_ACCESS_LOAD), U(PXU_LOGON_LOAD), U(PXU_LOGOFF), fn(user0), fn(user1),               // 41-50
    fn(fsize), fn(pxg::unlink_), fn(ttyname_), U(PXU_TESK_ENV), U(PXU_RESET_ENV), fn(pcgetpid),
    fn(tzset_), fn(pxg::shmdt_), fn(pxg::whex_), fn(pxg::fread_),                                   // 51-60
    fn(pxg::fwrite_), fn(alarm_), fn(pxg::stty_), fn(pxg::popen_), fn(pxg::pclose_), fn(pxg::fflush_),
    fn(pxg::getenv_), fn(pxg::putenv_), fn(pxg::strlen_), fn(pxg::strcat_),                   // 61-70
    fn(pxg::fcntl_), U(PXU_PSTARTUP), U(PXU_PSTRALLOC), U(PXU_OBSOLETE), U(PXU_PLD_CLEANUP),
    U(PXU_PLD_MEM_ALLOC), U(PXU_LISTMODES), fn(pxg::calloc_), U(PXU_PLD_MEM_FREE),
    fn(pxg::memcpy_),                                                                          // 71-80
    fn(pxg::memccpy_), fn(pxg::memchr_), fn(pxg::memxcpy_), U(PXU_PLD_MCHK), fn(pxg::psystem_), fn(dtr),
    fn(initerrno), fn(drivertbl_), fn(set_abs_), fn(sync_),                                   // 81-90
    fn(pxg::realloc_), U(PXU_PFIND), fn(IsODBCProc), fn(pxg::signal_), fn(ShowNetworkError),
    fn(fdatasync_), fn(huponerr), fn(Q4GetErrno), nullptr, fn(umask_),                        // 91-100
    fn(getlogin_), fn(hostauthenticate), fn(pxg::encrypt_), fn(pxg::decrypt_), nullptr, nullptr, nullptr,
    nullptr, nullptr, fn(pxg::time_),                                                         // 101-110
    U(PXU_DOUCMD), U(PXU_SETUERR), U(PXU_GETUERR),                                            // 111-113
}};

// A subset of px_bi_sv under the same slot numbers, so whex_ is 59 in both. The gaps are null:
// slot 2, chown_ in the full table, is absent here.
const px_table_t<PX_COMMON_SLOTS> px_bi_common = table_of<PX_COMMON_SLOTS>({
    {0, fn(pxg::chdir_)}, {1, fn(pxg::chmod_)}, {3, fn(p_close)}, {4, fn(p_creat)}, {5, fn(p_dup)},
    {6, fn(pxg::free_)}, {7, fn(p_fclose)}, {8, fn(p_fdopen)}, {9, fn(pxg::printf_)},
    {10, fn(pxg::sprintf_)}, {11, fn(pxg::fgetc_)}, {12, fn(pxg::fgets_)}, {13, fn(pxg::rdhex_)},
    {14, fn(p_fopen)}, {15, fn(pxg::fprintf_)}, {16, fn(pxg::fputc_)}, {17, fn(pxg::fputs_)},
    {18, fn(p_freopen)}, {24, fn(lseek_)}, {25, fn(pxg::malloc_)}, {26, fn(p_open)},
    {29, fn(pxg::read_)}, {36, fn(pxg::strcpy_)}, {38, fn(pxg::write_)}, {39, fn(p_closeall)},
    {52, fn(pxg::unlink_)}, {59, fn(pxg::whex_)}, {60, fn(pxg::fread_)}, {61, fn(pxg::fwrite_)},
    {64, fn(pxg::popen_)}, {65, fn(pxg::pclose_)}, {67, fn(pxg::getenv_)}, {68, fn(pxg::putenv_)},
    {69, fn(pxg::strlen_)}, {70, fn(pxg::strcat_)}, {78, fn(pxg::calloc_)}, {80, fn(pxg::memcpy_)},
    {81, fn(pxg::memccpy_)}, {83, fn(pxg::memxcpy_)}, {103, fn(pxg::encrypt_)}, {104, fn(pxg::decrypt_)},
    {110, fn(pxg::time_)},
});

// Position is the slot number, so an entry cannot be inserted or removed without renumbering those
// after it. Slot 16 and the slots past 27 are null; 15 and 17 hold the same function.
const px_table_t<PX_SV_SLOTS> px_socket_sv = {{
    fn(p_accept_rec), fn(pxg::bind_), fn(p_connect), fn(gethostid_mon), fn(gethostname_),
    fn(inet_addr_), fn(listen_), fn(recv_), fn(send_), fn(shutdown_),                          // 0-9
    fn(p_socket), fn(getsockopt_), fn(setsockopt_), fn(getnamedhost), fn(p_close),
    fn(consume_socket), nullptr, fn(consume_socket), fn(pxg::recvfrom_), fn(p_sendto),             // 10-19
    fn(pxg::getaddrinfo_), fn(p_ssl_accept), fn(p_ssl_connect), fn(p_ssl_read), fn(p_ssl_write),
    fn(p_ssl_close), fn(p_starttls_accept), fn(p_starttls_connect),                            // 20-27
}};

// Every slot answers -1, so that sites can put their own functions in place of these.
const px_table_t<PX_SV_SLOTS> px_mqs_sv = filled<PX_SV_SLOTS>(PX_SV_SLOTS);
// The last slot is left null, so a call to it is reported as PX_ERR_NOFUNC instead of answering
// through px_null.
const px_table_t<PX_SV_SLOTS> px_user = filled<PX_SV_SLOTS>(PX_SV_SLOTS - 1);

const px_table_t<PX_PY_SLOTS> px_fwd_py = {{
    &python<0>, &python<1>, &python<2>, &python<3>, &python<4>, &python<5>, &python<6>, &python<7>,
}};
// Slot 0 is null and so is refused by px_call, while slots 1 to 8 are present even before the
// library has supplied its table.
const px_table_t<PX_VQXS_SLOTS> px_fwd_vqxs = {{
    nullptr, &vqxs<1>, &vqxs<2>, &vqxs<3>, &vqxs<4>, &vqxs<5>, &vqxs<6>, &vqxs<7>, &vqxs<8>,
}};

// The BASIC directory; the monitor's directory differs in entries 1 (its own table) and 12 (none).
const px_fn* const px_tbl[PX_DIRSIZE] = {
    px_bi_sv.data(), nullptr, px_bi_sv.data(), nullptr, nullptr, nullptr, px_bi_common.data(),
    px_mqs_sv.data(), nullptr, nullptr, nullptr, px_socket_sv.data(), px_fwd_py.data(), nullptr,
    px_fwd_vqxs.data(), px_user.data(),
};

// Runs parallel to px_tbl, entry for entry, and px_present takes its bounds from here. Adding or
// moving a table means changing both arrays.
static const int table_slots[PX_DIRSIZE] = {
    PX_SV_SLOTS, 0, PX_SV_SLOTS, 0, 0, 0, PX_COMMON_SLOTS, PX_SV_SLOTS, 0, 0, 0, PX_SV_SLOTS,
    PX_PY_SLOTS, 0, PX_VQXS_SLOTS, PX_SV_SLOTS,
};

extern "C" void px_fill_pfunctbl(uint64_t* dir, const void* mon_table) {
    // The whole directory is copied first and the two differing entries are overwritten after it;
    // in the other order the copy would undo them.
    for (int t = 0; t < PX_DIRSIZE; t++) dir[t] = reinterpret_cast<uint64_t>(px_tbl[t]);
    dir[PXT_MON] = reinterpret_cast<uint64_t>(mon_table);
    dir[PXT_PY] = 0;
}

namespace {
// The monitor's table address is read from dir as an argument, before the copy loop replaces that
// entry with null. The monitor must therefore have stored it there beforehand.
void fill_monitor_directory(uint64_t* dir) { px_fill_pfunctbl(dir, reinterpret_cast<const void*>(dir[PXT_MON])); }
// The machine's own virtual code reaches its buffers; a program's call that ended by a jump must not
// leave its narrower regions on the monitor's calls.
int64_t call_monitor_directory(const uint64_t* dir, unsigned number, const int64_t* args, int* err) {
    // The flag is saved, cleared for the call and put back on return. If the called function
    // leaves by a jump, the restoring line is skipped and the flag stays false.
    const bool program = px_program_call;
    px_program_call = false;
    // Reading the directory's 64-bit integers as pointers requires pointers of that same size.
    const int64_t r = px_call(reinterpret_cast<const px_fn* const*>(dir), number, args, err);
    px_program_call = program;
    return r;
}
}  // namespace

extern "C" void px_monitor_hooks(void) {
    mon_up.functbl_fill = fill_monitor_directory;
    mon_up.px_call = call_monitor_directory;
    mon_up.px_refused = px_monitor_refused;
    mon_up.shell_run = px_shell_run;
    mon_up.shell_popen = px_popen;
    mon_up.shell_pclose = px_pclose;
    // The virtual code's import slots of the host: its one-signal functions and its tables.
    ld_import_set(LDI_SIGHOLD, reinterpret_cast<const void*>(&sighold));
    ld_import_set(LDI_SIGRELSE, reinterpret_cast<const void*>(&sigrelse));
    ld_import_set(LDI_SIGSET, reinterpret_cast<const void*>(&sigset));
    // For the tables the import is the address of slot 0, where the signal imports above are
    // function addresses.
    ld_import_set(LDI_PX_BI_SV, px_bi_sv.data());
    ld_import_set(LDI_PX_USER, px_user.data());
    ld_import_set(LDI_PX_SOCKET_SV, px_socket_sv.data());
    ld_import_set(LDI_PX_GETLEVEL, reinterpret_cast<const void*>(&px_getlevel));
}

// Slot counts are known only for the host's own tables; the monitor's table (entry 1) is taken as
// it stands, its owner bounding its own slots.
extern "C" int px_present(const px_fn* const* dir, unsigned number) {
    int t = px_num_table(number), slot = px_num_slot(number);
    const px_fn* table = dir[t];
    // Identity of the address decides: the bound applies only if this directory holds the host's
    // own table at that entry. The same test makes a null entry unknown.
    bool known = table == px_tbl[t] && table;
    // The order protects the read: a null table and a slot past a known bound are both ruled out
    // before table[slot] is touched.
    return table && !(known && slot >= table_slots[t]) && table[slot];
}

// err must point to a word, as it is written on both paths. It is what separates a missing
// function from one that itself returned -1.
extern "C" int64_t px_call(const px_fn* const* dir, unsigned number, const int64_t* a, int* err) {
    const px_fn* table = dir[px_num_table(number)];
    if (!px_present(dir, number)) {
        *err = PX_ERR_NOFUNC;
        return -1;
    }
    *err = 0;
    // Arguments not supplied are passed as 0: with a count of 2 the function sees a[0], a[1] and
    // thirteen zeros. The array a must hold as many words as the number's count says, and that
    // count must not exceed PX_MAXARGS.
    int64_t w[PX_MAXARGS] = {};
    for (int i = 0; i < px_num_argc(number); i++) w[i] = a[i];
    return table[px_num_slot(number)](w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
                       w[12], w[13], w[14]);
}
