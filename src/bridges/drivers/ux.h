// Host-directory driver, private to its files: the file record and the helpers the open, read,
// write and select paths share.
//
// Invariants: a record is free while its item-name position is null; an item is in progress while
// its descriptor is open, and closing it resets every per-item field. Each record has its own work
// buffer, so transfers of different files may interleave. Every path and item id is bounded before
// it is copied: the path holds at most UX_PATH bytes, an item id at most UX_ID_MAX, and an id that
// would leave the file's directory is refused. The file's directory is held open from its open to its
// close, and items are opened, listed and deleted through that descriptor: a dictionary (".DICT") or
// a sub-file is its own directory, never a link, and nothing swapped in later is followed either.
#pragma once
#include <dirent.h>
#include <cstdint>
#include "bridges/drivers/drivers.h"

constexpr int UX_PATH = 355;      // directory path, '/', ".DICT/" and the item name, with its NUL
constexpr int UX_ID_MAX = 99;     // longest item id
constexpr int UX_IOBUF = 4096;    // work buffer of one record (read-ahead or unwritten tail)
constexpr int UX_SELECT_ROOM = 98;

// Open flags.
namespace uxf {
constexpr uint16_t TABS = 0x000F;    // tab width, 0 none
constexpr uint16_t LINES = 0x0010;   // a line feed is an attribute mark
constexpr uint16_t LOWER = 0x0020;   // names folded to lower case
constexpr uint16_t NOLAST = 0x0040;  // the last line has no line end
constexpr uint16_t NOLIST = 0x0080;  // no ids listed, deletes ignored
constexpr uint16_t NOTABC = 0x0100;  // no tab compression on write
constexpr uint16_t RAW = 0x0200;
constexpr uint16_t DOS = 0x0400;
constexpr uint16_t BINARY = 0x0800;
}  // namespace uxf

// Option bits of the request words.
namespace uxo {
constexpr int32_t DATA = 0x1;          // open: data section (else dictionary)
constexpr int32_t UNSUPPORTED = 0x2;   // open: refused
constexpr int32_t CREATE = 0x4;        // open: create missing directories
constexpr int32_t DELETE = 0x1;        // update: delete the item
constexpr int32_t UNSTRIPPED = 0x2;    // update word 32: binary data written without mark stripping
constexpr int32_t MODE_REFUSED = 0x1;  // update word 36
}  // namespace uxo

// End states of the item being read.
enum : int32_t { UX_READING = 0, UX_EOF = 1, UX_FINAL = 2 };

// Marks of the item and the escape byte of a mark inside a text line.
constexpr unsigned char UX_ESC = 0x10;
constexpr unsigned char UX_HDR = 0x81;   // a header record follows the item id on update
constexpr unsigned char UX_ESC_AM = '^';
constexpr unsigned char UX_ESC_SM = '_';
constexpr unsigned char UX_ESC_MASK = 0x5F;
constexpr unsigned char UX_UNESC = 0xA0;
constexpr unsigned char UX_TAB = '\t', UX_LF = '\n', UX_CR = '\r';

// Seconds from the database's day 0 to the host epoch (732 days).
constexpr long UX_EPOCH_OFFSET = 63244800;

struct ux_rec {
    int32_t fd;           // item descriptor, -1 when none
    int32_t dirfd;        // the file's own directory, held open; every item is reached through it
    int32_t end_state;
    uint16_t oflags;      // fixed at open
    uint16_t wflags;      // for the current item
    int32_t done;         // bytes of the item handled so far
    int32_t total;        // update: bytes of the item to write
    DIR* listing;
    char* itempos;        // where item names go into path; null = free
    int16_t pend_spaces;
    int16_t column;
    uint8_t pend_byte;
    uint8_t last;
    uint8_t quote;
    char path[UX_PATH];
    unsigned char iobuf[UX_IOBUF + 2];
    int32_t iobufp;
    int32_t iobufsz;
};

extern ux_rec* rp_fdux;
extern int rp_maxfdux;

// The record of a file number, or null (out of range or free).
ux_rec* ux_record(uint32_t handle);
// Ends the item in progress: closes its descriptor and resets the per-item state.
void ux_close_item(ux_rec* r);
// Puts the item id of the request (from byte 61 up to the first mark at or above stop) after the
// directory path. False when the id is empty, too long or would leave the directory.
bool ux_set_item(ux_rec* r, const rp_request* rq, unsigned char stop);
// Opens the item named after the record's path, inside the record's directory, with flags
// (O_RDONLY, or O_WRONLY with O_CREAT and O_TRUNC): never through a symbolic link and never waiting,
// and only a regular file (a FIFO, device or socket is refused at once). The descriptor, or -1 with
// the driver's status in *status.
int ux_open_item(const ux_rec* r, int flags, uint32_t* status);

uint32_t ux_open(uint32_t handle, rp_request* rq);
uint32_t ux_close(uint32_t handle, rp_request* rq);
uint32_t rp_retix(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_upditm(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_seqids(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
// Applies the header record that follows the 0x81 byte at p (time and permission bits only) to the
// item open on fd.
void rp_wtstamp(int fd, const unsigned char* p, const unsigned char* end);
// Builds the header record of the host file open on fd at out; returns its length, -1 on failure.
int ux_header(int fd, unsigned char* out, int room);
