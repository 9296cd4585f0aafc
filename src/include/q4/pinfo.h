// The start-up record of a virtual-machine process. tesk_init fills it step by step and hands its
// address to teskmon; a copy lives in the global segment at MCB + 0x1078 (shm_pinfo), from which later
// processes of the machine take the configuration. The text and table fields point into the extended
// information area (q4/einfo.h). Offsets are read by the monitor and are pinned below.
#pragma once
#include <cstddef>
#include <cstdint>

struct disk_entry;
struct tape_entry;

struct pinfo_t {
    int32_t ftty_in;          // 0x00 terminal input; -1 until the terminal step sets it
    int32_t ftty_out;         // 0x04 terminal output; -1 none
    char* ra;                 // 0x08 the attached global segment (MCB)
    char* bufaddr;            // 0x10 first frame-buffer segment
    int32_t pid;              // 0x18
    int32_t ftty_dly;         // 0x1c read-only, no-delay terminal descriptor; -1 none
    char* name;               // 0x20 machine name (text in einfo)
    uint32_t coresz;          // 0x28 KB in the configuration, frames after the configuration step
    int32_t key;              // 0x2c IPC key K
    int32_t shmid;            // 0x30 id of the first frame-buffer segment
    int16_t own_pib;          // 0x34 slot, or a negative role code
    int16_t npibs;            // 0x36
    int16_t nphts;            // 0x38
    int16_t ndisks;           // 0x3a
    int16_t blkfid;           // 0x3c
    int16_t dwqnum;           // 0x3e
    disk_entry* disktbl;      // 0x40
    int16_t ntapes;           // 0x48
    int16_t blkio;            // 0x4a
    int32_t semid;            // 0x4c
    tape_entry* tapetbl;      // 0x50
    uint16_t pcb0;            // 0x58 abs base + abssize
    int16_t abs_base;         // 0x5a
    uint16_t restoreopt;      // 0x5c
    int16_t abslock;          // 0x5e
    int32_t flushpid;         // 0x60
    int32_t flushpriod;       // 0x64
    tape_entry* rsttbl;       // 0x68
    int64_t haltaddr;         // 0x70
    int32_t haltc;            // 0x78
    unsigned char esc_val;    // 0x7c
    char* idevn;              // 0x80 32-byte device name buffer
    const char* logon_input;  // 0x88 stacked input of the caller
    char* ttynm;              // 0x90
    int16_t dbflg;            // 0x98
    int16_t bootmode;         // 0x9a 0 single user, 1 multi user
    int32_t flags;            // 0x9c caller option bits
    int32_t ret_code;         // 0xa0
    int32_t fflushpriod;      // 0xa4
    int32_t ftty_err;         // 0xa8
    int32_t msgid;            // 0xac signaler queue
    int32_t hshsz;            // 0xb0
    int16_t blkwrites;        // 0xb4
    unsigned char is_printer;    // 0xb6
    unsigned char is_p_printer;  // 0xb7
    unsigned char telbrkchr;  // 0xb8
    unsigned char telescchr;  // 0xb9
    int16_t directio;         // 0xba
    char reserved_bc[24];     // 0xbc
    int32_t msgidflush;       // 0xd4 flusher queue
    void* langtbl;            // 0xd8
    int32_t abskey;           // 0xe0
    int16_t maxodbc, minodbc;       // 0xe4, 0xe6
    int16_t maxserial, minserial;   // 0xe8, 0xea
    int16_t maxtelnet, mintelnet;   // 0xec, 0xee
    int32_t nouser;           // 0xf0
    int32_t basicsz;          // 0xf4 KB in the configuration, bytes after it
    int32_t abssize;          // 0xf8 frames
    int32_t hupcl;            // 0xfc
    int32_t clocal;           // 0x100
    int32_t xon, xoff;        // 0x104, 0x108
    int32_t nice;             // 0x10c
    int32_t niceincr;         // 0x110
    int32_t autoboot;         // 0x114
    char reserved_118[4];     // 0x118
    unsigned char brkchr;     // 0x11c
    char* onhalt;             // 0x120
    char* langname;           // 0x128
    char* cfgname;            // 0x130
    int16_t nflushers;        // 0x138
    int32_t loglevel;         // 0x13c
    int16_t resumetmo;        // 0x140
    int16_t logondelay;       // 0x142 seconds a refused log-on waits before its answer; -1 not configured
    int32_t logondelay_ms;    // 0x144 the same delay in milliseconds (it may hold a fraction); -1 not configured
    int32_t logoncap_ms;      // 0x148 the longest a try of a user with failed log-ons waits; -1 not configured
    char reserved_14c[12];    // 0x14C .. 0x157
};

static_assert(sizeof(pinfo_t) == 344);
static_assert(offsetof(pinfo_t, ftty_in) == 0x00);
static_assert(offsetof(pinfo_t, ftty_out) == 0x04);
static_assert(offsetof(pinfo_t, ra) == 0x08);
static_assert(offsetof(pinfo_t, bufaddr) == 0x10);
static_assert(offsetof(pinfo_t, pid) == 0x18);
static_assert(offsetof(pinfo_t, ftty_dly) == 0x1c);
static_assert(offsetof(pinfo_t, name) == 0x20);
static_assert(offsetof(pinfo_t, coresz) == 0x28);
static_assert(offsetof(pinfo_t, key) == 0x2c);
static_assert(offsetof(pinfo_t, own_pib) == 0x34);
static_assert(offsetof(pinfo_t, npibs) == 0x36);
static_assert(offsetof(pinfo_t, nphts) == 0x38);
static_assert(offsetof(pinfo_t, ndisks) == 0x3a);
static_assert(offsetof(pinfo_t, blkfid) == 0x3c);
static_assert(offsetof(pinfo_t, dwqnum) == 0x3e);
static_assert(offsetof(pinfo_t, disktbl) == 0x40);
static_assert(offsetof(pinfo_t, ntapes) == 0x48);
static_assert(offsetof(pinfo_t, blkio) == 0x4a);
static_assert(offsetof(pinfo_t, semid) == 0x4c);
static_assert(offsetof(pinfo_t, tapetbl) == 0x50);
static_assert(offsetof(pinfo_t, pcb0) == 0x58);
static_assert(offsetof(pinfo_t, abs_base) == 0x5a);
static_assert(offsetof(pinfo_t, restoreopt) == 0x5c);
static_assert(offsetof(pinfo_t, abslock) == 0x5e);
static_assert(offsetof(pinfo_t, flushpid) == 0x60);
static_assert(offsetof(pinfo_t, flushpriod) == 0x64);
static_assert(offsetof(pinfo_t, rsttbl) == 0x68);
static_assert(offsetof(pinfo_t, haltaddr) == 0x70);
static_assert(offsetof(pinfo_t, haltc) == 0x78);
static_assert(offsetof(pinfo_t, esc_val) == 0x7c);
static_assert(offsetof(pinfo_t, idevn) == 0x80);
static_assert(offsetof(pinfo_t, logon_input) == 0x88);
static_assert(offsetof(pinfo_t, ttynm) == 0x90);
static_assert(offsetof(pinfo_t, dbflg) == 0x98);
static_assert(offsetof(pinfo_t, bootmode) == 0x9a);
static_assert(offsetof(pinfo_t, flags) == 0x9c);
static_assert(offsetof(pinfo_t, ret_code) == 0xa0);
static_assert(offsetof(pinfo_t, fflushpriod) == 0xa4);
static_assert(offsetof(pinfo_t, ftty_err) == 0xa8);
static_assert(offsetof(pinfo_t, msgid) == 0xac);
static_assert(offsetof(pinfo_t, blkwrites) == 0xb4);
static_assert(offsetof(pinfo_t, is_printer) == 0xb6);
static_assert(offsetof(pinfo_t, is_p_printer) == 0xb7);
static_assert(offsetof(pinfo_t, telbrkchr) == 0xb8);
static_assert(offsetof(pinfo_t, telescchr) == 0xb9);
static_assert(offsetof(pinfo_t, msgidflush) == 0xd4);
static_assert(offsetof(pinfo_t, brkchr) == 0x11c);
static_assert(offsetof(pinfo_t, nflushers) == 0x138);
static_assert(offsetof(pinfo_t, logondelay) == 0x142);
static_assert(offsetof(pinfo_t, logondelay_ms) == 0x144);
static_assert(offsetof(pinfo_t, logoncap_ms) == 0x148);

// Role and option codes of own_pib.
enum : int16_t {
    PIB_FLUSH = -1,        // the flush process forked at boot (the signaler in the monitor)
    PIB_SERIAL = -4,       // first free slot of the serial range
    PIB_STATUS = -5,       // print the machine status and stop
    PIB_KILL = -6,         // kill the machine
    PIB_SIGNALER = -10,    // start a signaler for a running machine
    PIB_SIGNALER_F = -11,  // a signaler started by a flusher
    PIB_ODBC = -13,        // first free slot of the host-program (API) range
    PIB_TELNET = -14,      // first free slot of the telnet range
    PIB_SHOWFL = -16,      // print the flusher and signaler control blocks
};

// Caller option bits of flags.
enum : int32_t {
    OPT_RETURN = 0x1,      // return a negative status from tesk_init instead of ending the process
    OPT_DCDON = 0x2,
    OPT_ABSWRITE = 0x4,
    OPT_DCDOFF = 0x8,
    OPT_PIBFLAG = 0x20,
    OPT_QUIET = 0x80,
    OPT_SHMCORE = 0x100,
    OPT_NODIRECT = 0x1000,
    OPT_LOGLEVEL = 0x2000,
    OPT_WSACQUIRE = 0x4000,
    OPT_CONFIG_OPTION = 0x400,  // set by the configuration line "option on"
    OPT_DEBUGGER = 0x8000,      // set by the configuration line "debugger on": the system debugger
                                // may be entered (it can change any memory and end any process)
    OPT_HUGEPAGES = 0x10000,    // set by the configuration line "hugepages on": the buffer pool is
                                // made of huge pages where the host has them
};
