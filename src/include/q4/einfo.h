// The extended information area: fixed-size texts and tables that the start-up record (q4/pinfo.h)
// points into. It lies in the global segment at MCB + 0x11d0, right after the shared copy of the
// start-up record at MCB + 0x1078, inside the 16 KB MCB area.
#pragma once
#include <cstddef>
#include <cstdint>

// One disk of the configuration (32 bytes).
struct disk_entry {
    char* path;          // into einfo_t::diskpath
    int32_t fd;          // opened with the machine's open mode (at boot)
    int32_t fd2;         // opened plainly read-write (at boot)
    int64_t size;        // blocks of 1 KB, a multiple of 4
    int32_t start;       // start block
    unsigned char opt0;  // 0x80: sectors per track given
    unsigned char opt1;
    int16_t spt;         // sectors per track
};
static_assert(sizeof(disk_entry) == 32);
static_assert(offsetof(disk_entry, fd) == 8 && offsetof(disk_entry, fd2) == 0xc);
static_assert(offsetof(disk_entry, size) == 0x10 && offsetof(disk_entry, start) == 0x18);
static_assert(offsetof(disk_entry, opt0) == 0x1c && offsetof(disk_entry, spt) == 0x1e);

// One tape unit of the configuration (24 bytes).
struct tape_entry {
    char* name;          // into einfo_t::tapedev
    int32_t recsz;       // maximum record size
    unsigned char type;  // 0 f, 1 s, 2 c, 3 q, 4 h, 5 v, 6 d, 7 p
    unsigned char opt;
    char* aux;           // into einfo_t::tapeaux, or null
};
static_assert(sizeof(tape_entry) == 24);
static_assert(offsetof(tape_entry, recsz) == 8 && offsetof(tape_entry, type) == 12);
static_assert(offsetof(tape_entry, opt) == 13 && offsetof(tape_entry, aux) == 16);

enum { EINFO_MAXDISKS = 64, EINFO_MAXTAPES = 48, EINFO_MAXGROUPS = 8 };

struct einfo_t {
    char name[64];                    // 0     machine name, "name:cfgname"
    char cfgname[64];                 // 64
    disk_entry disks[64];             // 128
    tape_entry tapes[48];             // 2176
    char shell[72];                   // 3328  the configured shell of host commands, "" = /bin/sh
    int32_t groups[8];                // 3400  group ids allowed to use the machine, 0 = none
    char onhalt[160];                 // 3432
    char diskpath[64][32];            // 3592
    char tapedev[48][64];             // 5640
    char tapeaux[48][64];             // 8712
    char langname[16];                // 11784
    char username[16];                // 11800
    int32_t doflush;                  // 11816
};
static_assert(offsetof(einfo_t, cfgname) == 64);
static_assert(offsetof(einfo_t, disks) == 128);
static_assert(offsetof(einfo_t, tapes) == 2176);
static_assert(offsetof(einfo_t, groups) == 3400);
static_assert(offsetof(einfo_t, onhalt) == 3432);
static_assert(offsetof(einfo_t, diskpath) == 3592);
static_assert(offsetof(einfo_t, tapedev) == 5640);
static_assert(offsetof(einfo_t, tapeaux) == 8712);
static_assert(offsetof(einfo_t, langname) == 11784);
static_assert(offsetof(einfo_t, username) == 11800);
static_assert(offsetof(einfo_t, doflush) == 11816);
static_assert(sizeof(einfo_t) == 11824);  // 11820 bytes used, padded to 8

// Places in the global segment.
enum : uint32_t { MCB_SHM_PINFO = 0x1078, MCB_EINFO = 0x11d0, MCB_AREA = 16384 };
static_assert(MCB_EINFO + sizeof(einfo_t) <= MCB_AREA);
