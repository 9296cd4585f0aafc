// Host-directory driver: writing and deleting an item, and applying a header record.
// Text items are written with attribute marks as line ends, escape pairs turned back into mark
// bytes and runs of spaces compressed into tabs. Files are created mode 0640; a header record may
// set the times and the permission bits of the file, never its owner nor set-uid or set-gid, which
// come from item data anyone able to write the item controls.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ctime>
#include <unistd.h>

#include "bridges/drivers/ux.h"
#include "q4/sdata.h"

namespace {

constexpr mode_t UX_APPLIED_BITS = 0777;
constexpr unsigned char UX_SPACE = ' ';

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

uint32_t ux_delete(ux_rec* r) {
    if (r->oflags & uxf::NOLIST) return rs::OK;
    int rc;
    do rc = unlinkat(r->dirfd, r->itempos, 0);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return rs::OK;
    if (errno == EPERM || errno == EACCES) return rs::DENIED;
    if (errno == EBUSY || errno == ETXTBSY) return rs::BUSY;
    return rs::NOT_FOUND;
}

unsigned char line_end(const ux_rec* r) { return (r->wflags & uxf::LINES) ? UX_LF : mk::AM; }

// Raw or binary piece: attribute marks become line feeds in line mode; with 'a' the line end that
// ends the item is counted but not written.
bool ux_write_raw(ux_rec* r, const unsigned char* p, int32_t n) {
    bool ends = r->done + n >= r->total;
    int32_t out = n;
    if ((r->wflags & uxf::NOLAST) && ends && n > 0 && p[n - 1] == mk::AM) out--;
    for (int32_t at = 0; at < out;) {
        int32_t k = out - at < UX_IOBUF ? out - at : UX_IOBUF;
        std::memcpy(r->iobuf, p + at, k);
        if (r->wflags & uxf::LINES)
            for (int32_t i = 0; i < k; i++)
                if (r->iobuf[i] == mk::AM) r->iobuf[i] = UX_LF;
        if (!write_all(r->fd, r->iobuf, k)) return false;
        at += k;
    }
    r->done += n;
    return true;
}

// Writes the buffer except the pending spaces at its end, which move to its start.
bool ux_flush(ux_rec* r, bool all) {
    int32_t keep = all ? 0 : r->pend_spaces;
    if (keep >= r->iobufsz) {   // a run longer than the buffer is written as it stands
        keep = 0;
        r->pend_spaces = 0;
    }
    if (!write_all(r->fd, r->iobuf, r->iobufsz - keep)) return false;
    std::memmove(r->iobuf, r->iobuf + r->iobufsz - keep, keep);
    r->iobufsz = keep;
    return true;
}

bool ux_put(ux_rec* r, unsigned char c) {
    if (r->iobufsz >= UX_IOBUF && !ux_flush(r, false)) return false;
    r->iobuf[r->iobufsz++] = c;
    return true;
}

// Ends a run of pending spaces before a byte other than a space: tabs when the run reaches a tab
// stop, the spaces themselves otherwise. The spaces already sit at the end of the buffer.
void ux_end_spaces(ux_rec* r, int width) {
    int spaces = r->pend_spaces;
    r->pend_spaces = 0;
    if (!width || spaces < 2 || r->column % width != 0 || r->column == 0) return;
    int tabs = r->column / width - (r->column - spaces) / width;
    r->iobufsz -= spaces;
    for (int i = 0; i < tabs; i++) r->iobuf[r->iobufsz++] = UX_TAB;
}

bool ux_line_end(ux_rec* r, bool last_of_item) {
    r->pend_spaces = 0;
    r->column = 0;
    r->quote = 0;
    if (last_of_item && (r->wflags & uxf::NOLAST)) return true;
    if (!(r->wflags & uxf::LINES)) return ux_put(r, mk::AM);
    if ((r->wflags & uxf::DOS) && !ux_put(r, UX_CR)) return false;
    return ux_put(r, UX_LF);
}

bool ux_cooked_byte(ux_rec* r, unsigned char c, bool last_of_item, int width) {
    if (r->pend_byte) {
        r->pend_byte = 0;
        if (c == UX_ESC) {
            r->column++;
            return ux_put(r, UX_ESC);
        }
        if (c == UX_ESC_AM || c == UX_ESC_SM) {
            r->column++;
            return ux_put(r, c | UX_UNESC);
        }
        if (!ux_put(r, UX_ESC)) return false;
        r->column++;
    }
    if (c == UX_SPACE && !r->quote && width) {
        r->pend_spaces++;
        r->column++;
        return ux_put(r, c);
    }
    if (c != UX_SPACE && r->pend_spaces) ux_end_spaces(r, width);
    if (c == '\'' || c == '"') {
        if (!r->quote) r->quote = c;
        else if (r->quote == c) r->quote = 0;
    }
    if (c == UX_ESC) {
        r->pend_byte = 1;
        return true;
    }
    if (c == mk::AM) return ux_line_end(r, last_of_item);
    r->column++;
    return ux_put(r, c);
}

bool ux_write_cooked(ux_rec* r, const unsigned char* p, int32_t n) {
    int width = (r->wflags & uxf::NOTABC) ? 0 : (r->wflags & uxf::TABS);
    for (int32_t i = 0; i < n; i++) {
        bool last = r->done + i + 1 >= r->total;
        if (!ux_cooked_byte(r, p[i], last, width)) return false;
    }
    r->done += n;
    if (r->done >= r->total) {
        if (r->pend_byte && !ux_put(r, UX_ESC)) return false;
        r->pend_byte = 0;
        r->pend_spaces = 0;
        return ux_flush(r, true);
    }
    return true;
}

uint32_t ux_create(ux_rec* r) {
    uint32_t s = rs::OK;
    int fd = ux_open_item(r, O_WRONLY | O_CREAT | O_TRUNC, &s);
    if (fd < 0) return s;
    r->fd = fd;
    r->column = 0;
    return rs::OK;
}

// Where the header record of an update starts (after the id, its mark and 0x81), or null.
const unsigned char* header_record(const rp_request* rq, const unsigned char** end) {
    int n = rq->namelen < 1 ? 0 : rq->namelen;
    if (n > static_cast<int>(sizeof rq->name)) n = sizeof rq->name;
    const unsigned char* p = rq->name + 1;
    *end = rq->name + n;
    while (p < *end && *p < mk::VM) p++;
    if (p + 1 < *end && p[1] == UX_HDR) return p + 2;
    return nullptr;
}

// Starts an item: the delete request, or the host file created and the first piece adjusted.
// Returns false when the call is done (result in *res).
bool ux_start_update(ux_rec* r, rp_request* rq, const unsigned char** p, int32_t* n, uint32_t* res) {
    *res = 0;
    if (rq->w36 & uxo::MODE_REFUSED) {
        *res = rp_fail(rq, rs::MODE);
        return false;
    }
    if (!ux_set_item(r, rq, mk::VM)) {
        *res = rp_fail(rq, rs::BAD_FILE);
        return false;
    }
    if (rq->option & uxo::DELETE) {
        rq->status = ux_delete(r);
        ux_close_item(r);
        rq->length = 0;
        return false;
    }
    bool binary = r->wflags & uxf::BINARY, unstripped = binary && (rq->w32 & uxo::UNSTRIPPED);
    r->total = rq->length;
    // The total counts a final segment mark that is not written; a binary item also its final
    // attribute mark.
    for (int i = 0; i < ((binary && !unstripped) ? 2 : 1); i++) {
        if (*n >= r->total) (*n)--;
        r->total--;
    }
    uint32_t s = ux_create(r);
    if (s != rs::OK) {
        ux_close_item(r);
        *res = rp_fail(rq, s);
        return false;
    }
    if (!unstripped && *n > 0) {   // the mark after the item id
        (*p)++;
        (*n)--;
        r->total--;
    }
    if (r->total == 1 && *n >= 1 && (*p)[0] == mk::AM) {   // an empty item: one line end
        bool ok = true;
        if (!(r->wflags & uxf::NOLAST)) {
            unsigned char le = line_end(r);
            ok = write_all(r->fd, &le, 1);
        }
        ux_close_item(r);
        rq->length = 0;
        rq->status = ok ? rs::OK : rs::IO;
        *res = ok ? 0 : rs::IO;
        return false;
    }
    return true;
}

long hex_field(const unsigned char** p, const unsigned char* end, bool* seen) {
    long v = 0;
    *seen = false;
    while (*p < end && **p != mk::AM && **p != mk::SM) {
        unsigned char c = **p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d >= 0) {
            v = v * 16 + d;
            *seen = true;
        }
        (*p)++;
    }
    return v;
}

bool next_attr(const unsigned char** p, const unsigned char* end) {
    if (*p >= end || **p != mk::AM) return false;
    (*p)++;
    return true;
}

}  // namespace

void rp_wtstamp(int fd, const unsigned char* p, const unsigned char* end) {
    bool seen;
    hex_field(&p, end, &seen);   // the owner: never applied from item data
    if (!next_attr(&p, end)) return;
    hex_field(&p, end, &seen);   // attribute 2 is empty
    if (!next_attr(&p, end)) return;
    long t = hex_field(&p, end, &seen);
    if (seen) {
        tzset();
        timeval tv[2] = {};
        tv[0].tv_sec = tv[1].tv_sec = t + timezone - UX_EPOCH_OFFSET;
        futimes(fd, tv);
    }
    if (!next_attr(&p, end)) return;
    long mode = hex_field(&p, end, &seen);
    if (seen) fchmod(fd, static_cast<mode_t>(mode) & UX_APPLIED_BITS);
}

uint32_t rp_upditm(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    if ((handle & rph::FILE) == 0) return rp_fail(rq, rs::DENIED);
    ux_rec* r = ux_record(handle);
    if (!r) return rp_fail(rq, rs::BAD_FILE);
    const unsigned char* p = buf;
    int32_t n = len < 0 ? 0 : len;
    if (r->fd < 0) {
        uint32_t res;
        if (!ux_start_update(r, rq, &p, &n, &res)) return res;
    }
    if (n > r->total - r->done) n = r->total - r->done;
    bool rawish = r->wflags & (uxf::RAW | uxf::BINARY);
    bool ok = rawish ? ux_write_raw(r, p, n) : ux_write_cooked(r, p, n);
    if (!ok) {
        ux_close_item(r);
        return rp_fail(rq, rs::IO);
    }
    uint32_t done = r->done;
    if (r->done >= r->total) {
        const unsigned char* end;
        const unsigned char* hdr = header_record(rq, &end);
        if (hdr) rp_wtstamp(r->fd, hdr, end);
        ux_close_item(r);
        rq->status = rs::OK;
    }
    return done;
}
