// Host-directory driver: reading an item in pieces, and the header record of a host file.
// A text file is presented with its lines as attributes: a line feed becomes an attribute mark, a
// mark byte inside the file becomes an escape pair, tabs may be expanded. Raw and binary files
// pass their bytes through. Read-ahead lives in the record's own buffer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridges/drivers/ux.h"
#include "q4/sdata.h"

namespace {

constexpr int UX_PREFIX_ZEROS = 8;
constexpr long UX_DAY = 86400;

// A signal that interrupts the read restarts it. A short count is returned as it stands, and both
// piece readers take it as the end of the file.
ssize_t read_retry(int fd, void* p, size_t n) {
    ssize_t k;
    do k = read(fd, p, n);
    while (k < 0 && errno == EINTR);
    return k;
}

// Raw or binary piece: the bytes of the file, marks replaced in raw mode, the final marks added.
int32_t ux_piece_raw(ux_rec* r, unsigned char* out, int32_t room, uint32_t* err) {
    bool binary = r->wflags & uxf::BINARY;
    bool nolast = r->wflags & uxf::NOLAST;
    // An earlier call placed the final attribute mark in the last free byte, so only the segment
    // mark is still owed.
    if (r->end_state != UX_READING) {
        if (binary) return 0;
        out[0] = mk::SM;
        r->done += 1;
        return 1;
    }
    ssize_t k = read_retry(r->fd, out, room);
    if (k < 0) {
        *err = rs::IO;
        return -1;
    }
    r->done += k;
    if (binary) return k;
    // A segment mark left in the data would look like the end of the item, so it becomes an
    // underscore. Raw mode has no escape pairs, so the original byte is lost to the reader.
    for (ssize_t i = 0; i < k; i++) {
        if (out[i] == mk::SM) out[i] = '_';
        else if (out[i] == UX_LF && (r->wflags & uxf::LINES)) out[i] = mk::AM;
    }
    // Kept across calls: when the file ends exactly at a piece boundary, the next read gives 0
    // bytes and the choice of final marks rests on this byte.
    if (k > 0) r->last = out[k - 1];
    int32_t at = k;
    // Ten bytes read into a room of 13 get both marks and done grows by 12. With a room of 11 only
    // the attribute mark fits, and returning the full room makes the caller ask again.
    if (k == 0 || k < room) {
        if (!nolast && r->last == mk::AM) {
            out[at++] = mk::SM;
        } else if (room - k == 1) {
            out[at] = mk::AM;
            r->last = mk::AM;
            r->end_state = UX_EOF;
            r->done += 1;
            return room;
        } else {
            out[at++] = mk::AM;
            out[at++] = mk::SM;
            r->done += 1;
        }
        r->done += 1;
        // The added marks are counted in done but not in the result, which stays below room and so
        // tells rp_retix that the item is finished.
        return k == 0 ? 0 : k;
    }
    return k;
}

// Fills the record's buffer for a cooked read; false at the end of the item.
bool ux_fill(ux_rec* r, uint32_t* err) {
    r->iobufp = 0;
    r->iobufsz = 0;
    if (r->end_state == UX_FINAL) return false;
    if (r->end_state == UX_EOF) {
        // The final attribute mark passes through ux_give like file data. With line mode still on
        // it would come out as an escape pair.
        r->wflags &= ~uxf::LINES;
        if (!(r->wflags & uxf::NOLAST) && r->last == mk::AM) r->iobuf[r->iobufsz++] = mk::SM;
        else {
            r->iobuf[r->iobufsz++] = mk::AM;
            r->iobuf[r->iobufsz++] = mk::SM;
        }
        r->end_state = UX_FINAL;
        return true;
    }
    ssize_t k = read_retry(r->fd, r->iobuf, UX_IOBUF);
    if (k < 0) {
        *err = rs::IO;
        return false;
    }
    r->iobufsz = k;
    // Moves from reading to UX_EOF, so the next fill supplies the final marks. An empty read still
    // returns true, with an empty buffer that the caller skips.
    if (k < UX_IOBUF) r->end_state++;
    return true;
}

// Gives one byte of the file to the caller, converted; returns the bytes placed (a pair may leave
// its second byte pending when only one place is left).
int ux_give(ux_rec* r, unsigned char c, unsigned char* out, int32_t room) {
    bool lines = r->wflags & uxf::LINES;
    int width = r->wflags & uxf::TABS;
    if (c == UX_CR && lines && (r->wflags & uxf::DOS)) return 0;
    if (c == UX_TAB && width) {
        // The column starts at -1, so column + 1 is the number of places already filled. With
        // width 4, a tab after "ab" gives 4 - 2 = 2 spaces.
        int n = width - ((r->column + 1) % width);
        int k = n < room ? n : room;
        std::memset(out, ' ', k);
        // The column moves by the whole run at once, because spaces held over for the next piece
        // are written without passing through here again.
        r->column += n;
        r->pend_spaces = n - k;
        return k;
    }
    if (c == UX_LF && lines) {
        out[0] = mk::AM;
        r->column = -1;
        return 1;
    }
    // Only the segment mark that ux_fill put last in its buffer ends the item. One found in the
    // file is escaped, as is the escape byte itself, so that pairs stay unambiguous.
    bool final_sm = c == mk::SM && r->end_state == UX_FINAL && r->iobufp == r->iobufsz;
    if ((c == mk::AM && lines) || (c == mk::SM && !final_sm) || c == UX_ESC) {
        out[0] = UX_ESC;
        unsigned char second = c & UX_ESC_MASK;
        r->column += 2;
        if (room < 2) {
            r->pend_byte = second;
            return 1;
        }
        out[1] = second;
        return 2;
    }
    out[0] = c;
    r->column = c == mk::AM ? -1 : r->column + 1;
    return 1;
}

// Output held over from the previous piece goes first. At most one kind is pending, since the loop
// stops as soon as either is set; the piece is then full, so the caller continues.
int32_t ux_piece_cooked(ux_rec* r, unsigned char* out, int32_t room, uint32_t* err) {
    int32_t at = 0;
    while (r->pend_spaces > 0 && at < room) {
        out[at++] = ' ';
        r->pend_spaces--;
    }
    if (r->pend_byte && at < room) {
        out[at++] = r->pend_byte;
        r->pend_byte = 0;
    }
    while (at < room) {
        if (r->iobufp >= r->iobufsz && !ux_fill(r, err)) {
            if (*err) return -1;
            break;
        }
        if (r->iobufsz == 0) continue;
        unsigned char c = r->iobuf[r->iobufp++];
        int g = ux_give(r, c, out + at, room - at);
        at += g;
        if (g > 0) r->last = out[at - 1];
        if (r->pend_byte || r->pend_spaces) break;
    }
    if (at > 0) r->last = out[at - 1];
    r->done += at;
    return at;
}

// The digits must be upper case: hex_field, which reads these attributes back on an update, skips
// lower-case letters.
void hex_attr(char* out, size_t n, unsigned long v) { std::snprintf(out, n, "%lX", v); }

// Splits local time into a day number and the seconds of that day. The caller runs tzset first,
// since timezone is read here.
void day_time(time_t t, long* day, long* secs) {
    long v = static_cast<long>(t) + UX_EPOCH_OFFSET - timezone;
    *day = v / UX_DAY;
    *secs = v % UX_DAY;
}

char type_letter(mode_t m) {
    if (S_ISBLK(m)) return 'b';
    if (S_ISCHR(m)) return 'c';
    if (S_ISDIR(m)) return 'd';
    if (S_ISREG(m)) return '-';
    if (S_ISFIFO(m)) return 'p';
    if (S_ISLNK(m)) return 'l';
    if (S_ISSOCK(m)) return 's';
    return '?';
}

void listing_form(mode_t m, char* out) {
    static const char rwx[] = "rwxrwxrwx";
    out[0] = type_letter(m);
    for (int i = 0; i < 9; i++) out[1 + i] = (m & (0400 >> i)) ? rwx[i] : '-';
    // The special bits share the execute places, and the letter's case keeps the execute bit
    // visible: 04755 gives "-rwsr-xr-x" for a regular file, 04644 gives "-rwSr--r--".
    if (m & S_ISUID) out[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID) out[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX) out[9] = (m & S_IXOTH) ? 't' : 'T';
    out[10] = 0;
}

}  // namespace

// Returns the length written, without a terminating zero, or -1. The first four attributes (owner,
// empty, time, mode) are in the order rp_wtstamp reads, so the two must change together.
int ux_header(int fd, unsigned char* out, int room) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    tzset();
    char uid[16], mt[16], mode[16], gid[16], size[32], perm[8], ls[12];
    // Only the low 16 bits go here, so user 70000 shows as 1170; the decimal attribute further on
    // has the full number.
    hex_attr(uid, sizeof uid, st.st_uid & 0xFFFF);
    hex_attr(mt, sizeof mt, static_cast<uint32_t>(st.st_mtime + UX_EPOCH_OFFSET - timezone));
    hex_attr(mode, sizeof mode, st.st_mode);
    hex_attr(gid, sizeof gid, st.st_gid & 0xFFFF);
    std::snprintf(size, sizeof size, "%lld", static_cast<long long>(st.st_size));
    std::snprintf(perm, sizeof perm, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    listing_form(st.st_mode, ls);
    passwd* pw = getpwuid(st.st_uid);
    group* gr = getgrgid(st.st_gid);
    long cd, cs, md, ms, ad, as;
    day_time(st.st_ctime, &cd, &cs);
    day_time(st.st_mtime, &md, &ms);
    day_time(st.st_atime, &ad, &as);
    char text[1024];
    int n = std::snprintf(text, sizeof text,
                          "%s\xFE\xFE%s\xFE%s\xFE%s\xFE\xFE\xFE\xFE\xFE\xFE%c\xFE%s\xFE%s\xFE%s\xFE%u\xFE%s\xFE%u\xFE%s"
                          "\xFE%ld\xFE%ld\xFE%ld\xFE%ld\xFE%ld\xFE%ld\xFE\xFF",
                          uid, mt, mode, gid, type_letter(st.st_mode), size, perm, ls,
                          static_cast<unsigned>(st.st_uid), pw ? pw->pw_name : "",
                          static_cast<unsigned>(st.st_gid), gr ? gr->gr_name : "", cd, cs, md, ms, ad, as);
    // snprintf returns the length it needed, so a result of the buffer size or more means the text
    // was cut. Such a header is refused, not delivered short.
    if (n < 0 || n >= static_cast<int>(sizeof text) || n > room) return -1;
    std::memcpy(out, text, n);
    return n;
}

// A request length of 0 starts an item and any other value continues the open one. While pieces
// come back full the result is 1; the last call returns the total byte count, prefix included.
uint32_t rp_retix(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    if ((handle & rph::FILE) == 0) return rp_fail(rq, rs::NOT_FOUND);
    ux_rec* r = ux_record(handle);
    if (!r || len < 1) return rp_fail(rq, rs::BAD_FILE);
    if (r->fd >= 0 && rq->length == 0) ux_close_item(r);
    int32_t at = 0;
    if (r->fd < 0) {
        if (!ux_set_item(r, rq, mk::SM)) return rp_fail(rq, rs::BAD_FILE);
        size_t idlen = std::strlen(r->itempos);
        bool binary = r->oflags & uxf::BINARY;
        bool header = rq->w32 != 0 || rq->w40 != 0;
        // The zeros, the id and its mark must leave at least one byte for data: a three-letter id
        // needs a buffer of 13.
        if ((!binary || header) && static_cast<int32_t>(idlen) + UX_PREFIX_ZEROS + 2 > len)
            return rp_fail(rq, rs::BAD_FILE);
        uint32_t s = rs::OK;
        int fd = ux_open_item(r, O_RDONLY, &s);
        if (fd < 0) {
            ux_close_item(r);
            return rp_fail(rq, s);
        }
        r->fd = fd;
        if (!binary || header) {
            std::memset(buf, 0, UX_PREFIX_ZEROS);
            std::memcpy(buf + UX_PREFIX_ZEROS, r->itempos, idlen);
            buf[UX_PREFIX_ZEROS + idlen] = mk::AM;
            at = UX_PREFIX_ZEROS + idlen + 1;
            // The item's total starts from the prefix, as the piece readers only add to this
            // count.
            r->done = at;
        }
        rq->length = 2;
        if (header) {
            int n = ux_header(r->fd, buf + at, len - at);
            ux_close_item(r);
            if (n < 0) return rp_fail(rq, rs::NOT_FOUND);
            rq->length = at + n;
            return at + n;
        }
    }
    uint32_t err = 0;
    int32_t room = len - at;
    bool rawish = r->wflags & (uxf::RAW | uxf::BINARY);
    int32_t k = rawish ? ux_piece_raw(r, buf + at, room, &err) : ux_piece_cooked(r, buf + at, room, &err);
    if (k < 0) {
        ux_close_item(r);
        return rp_fail(rq, err);
    }
    if (k < room) {
        // Taken before the close, which resets both the count and the working flags.
        int32_t total = r->done;
        bool binary = r->wflags & uxf::BINARY;
        ux_close_item(r);
        rq->length = total;
        if (binary) rq->status = rs::MORE;
        return total;
    }
    rq->length = 2;
    return 1;
}
