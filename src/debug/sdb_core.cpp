// The core file: chosen pieces of the machine's memory written as self-describing sections, on the
// debugger command "d" and automatically when a process takes a fatal signal. The file is
// "yx.core" in the user temporary folder ("yx.cores" for the signaler, "yx.coref" for flusher 0),
// created new, readable by its owner only (it holds the machine's memory), never through a symbolic
// link; an existing file blocks the dump. Each section's data is filled to a multiple of 4 bytes
// with zeros.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>
#include "debug/sdb.h"
#include "debug/sdb_local.h"
#include "monitor/sdb_door.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/paths.h"

namespace sdb {

namespace {

constexpr int kChunk = 16384;
constexpr int kFrameBytes = 4096;
constexpr int kPageBytes = 4096;
constexpr int kMpcbBytes = 14304;
constexpr int kMcbBytes = 4096;
constexpr int kShmUnit = 1024;
constexpr int kFirstFrames = 20;

#pragma pack(push, 1)
struct section_head {
    uint32_t addr_lo;
    uint32_t length;    // ws
    uint32_t ident;     // ws
    uint16_t line;
    uint8_t unused;
    uint8_t letter;
};
#pragma pack(pop)
static_assert(sizeof(section_head) == 16);

struct dumper {
    int fd;
    uint32_t ident;
    bool echo;
};

bool write_all(int fd, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n) {
        const ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

// One section: the header, the data (read through the probe, so memory that is not mapped ends the
// walk instead of the process), and zeros up to the next multiple of 4.
bool section(dumper& d, char letter, const void* data, uint32_t len, int64_t ident = -1) {
    if (ident >= 0) d.ident = uint32_t(ident);
    section_head h{};
    h.addr_lo = uint32_t(uint64_t(data));
    q4::put_hw(&h.length, len);
    q4::put_hw(&h.ident, d.ident);
    h.line = gmpcb.line;
    h.letter = uint8_t(letter);
    if (!write_all(d.fd, &h, sizeof h)) return false;
    static uint8_t chunk[kChunk];
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t done = 0; done < len;) {
        const uint32_t n = len - done < uint32_t(kChunk) ? len - done : uint32_t(kChunk);
        if (!mem_read(p + done, chunk, int(n))) return false;
        if (!write_all(d.fd, chunk, n)) return false;
        if (d.echo) out_c(letter);
        done += n;
    }
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    return write_all(d.fd, zeros, (4 - len % 4) % 4);
}

bool frame_section(dumper& d, uint32_t fid, bool memory_only) {
    if (!fid_ok(fid)) { addr_err(); return false; }
    buffer_header* h = nullptr;
    if (memory_only) {
        h = sdb_door::find(fid);
        if (!h) return true;
    } else {
        int rc = 0;
        h = sdb_door::get(fid, &rc);
        if (!h) { out("&"); return false; }
    }
    const bool ok = section(d, 'F', reinterpret_cast<const void*>(h->buffer), kFrameBytes, fid);
    sdb_door::release(h);
    return ok;
}

bool chains(dumper& d) {
    for (int r = 0; r < 16; ++r) {
        const addr_reg& ar = gmpcb.reg[r];
        if (!(ar.flags & q4::kRegAttached)) continue;
        const frame* f = reinterpret_cast<const frame*>(ar.addr & ~uint64_t(0xFFF));
        const auto* bh = reinterpret_cast<const buffer_header*>(ar.header);
        const uint32_t fid = bh ? q4::get_hw(&bh->fid) : 0;
        if (!frame_section(d, fid, false)) return false;
        for (uint32_t link : {q4::get_hw(&f->t.fwd), q4::get_hw(&f->t.back)})
            if (fid_ok(link) && !frame_section(d, link, false)) return false;
    }
    return true;
}

bool regs(dumper& d) { return section(d, 'R', &gmpcb.halt_addr, uint32_t(gmpcb.ctx_len) + 8); }
bool own(dumper& d) { return section(d, 'L', &gmpcb, kMpcbBytes); }
bool global(dumper& d) { return section(d, 'G', mcb(), kMcbBytes); }
bool pibs(dumper& d) { return section(d, 'P', pib_n(0), uint32_t(kPibSize) * mcb()->npibs, kPibSize); }
bool headers(dumper& d) {
    MCB* m = mcb();
    return section(d, 'B', reinterpret_cast<const void*>(m->first_replaceable),
                   uint32_t(m->last_header - m->first_replaceable));
}
bool pcb0(dumper& d) {
    const addr_reg& r0 = gmpcb.reg[0];
    if (!(r0.flags & q4::kRegAttached)) return true;
    const auto* bh = reinterpret_cast<const buffer_header*>(r0.header);
    return section(d, '0', reinterpret_cast<const void*>(r0.addr & ~uint64_t(0xFFF)), kPageBytes,
                   bh ? q4::get_hw(&bh->fid) : 0);
}

bool everything(dumper& d) {
    if (!chains(d) || !regs(d)) return false;
    for (uint32_t f = 1; f <= kFirstFrames; ++f)
        if (!frame_section(d, f, true)) return false;
    return pcb0(d) && own(d) && global(d) && pibs(d) && headers(d);
}

// A selection item at p; false ends the walk (a message is written where one belongs).
bool item(dumper& d) {
    const char c = cur();
    skip();
    MCB* m = mcb();
    switch (c) {
        case 'l': return own(d);
        case 'g': return global(d);
        case 'b': return headers(d);
        case 'p': return pibs(d);
        case 'r': return regs(d);
        case 'c': return chains(d);
        case '0': return pcb0(d);
        case 'a': return everything(d);
        case 'f': {
            const int64_t fid = getnum();
            if (!S.digits) { addr_err(); return false; }
            return frame_section(d, uint32_t(fid), false);
        }
        case 'v': {
            int64_t n = q4::get_hw(&m->ring_count);
            if (cur() == '.' || (cur() >= '0' && cur() <= '9')) {
                n = getnum();
                if (n <= 0) return false;
            }
            if (n > int64_t(q4::get_hw(&m->ring_count))) { addr_err(); return false; }
            return section(d, 'V', reinterpret_cast<const void*>(m->free_space), uint32_t(n * kPageBytes));
        }
        case 's': {
            const int64_t start = getnum();
            if (!S.digits || cur() != ';') return false;
            skip();
            const int64_t size = int64_t(q4::get_hw(&m->nheaders)) * kPageBytes;
            int64_t len;
            if (cur() == '*') { skip(); len = size - start; }
            else {
                const int64_t n = getnum();
                if (!S.digits) return false;
                len = n * kShmUnit;
            }
            if (start < 0 || len <= 0 || start + len >= size) { addr_err(); return false; }
            return section(d, 'S', reinterpret_cast<const uint8_t*>(m->headers) + start, uint32_t(len), start);
        }
        default: return false;
    }
}

// The core file, made new; its path in path (at least kPathMax bytes).
constexpr int kPathMax = 1100;
int open_core(char* path) {
    char name[16] = "yx.core";
    MCB* m = mcb();
    const int32_t self = int32_t(getpid());
    if (m && m->signaler_pid > 0 && self == m->signaler_pid) std::strcat(name, "s");
    else if (m && m->flusher0_pid > 0 && self == m->flusher0_pid) std::strcat(name, "f");
    q4::path_join(path, kPathMax, q4::usrtmpdir(), name);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool release_label(dumper& d) {
    const char* label = reinterpret_cast<const char*>(gmpcb.release_label);
    static const char none[] = "";
    if (!label) label = none;
    return section(d, 'M', label, uint32_t(std::strlen(label) + 1), 4000);
}

// The selection at the line pointer, up to its carriage return; false when an item failed.
bool walk(dumper& d) {
    while (!line_end()) {
        if (cur() == ',') { skip(); continue; }
        if (!item(d)) return false;
    }
    return true;
}

}  // namespace

void cmd_dump() {
    if (cur() == '?') {
        out_c(' ');
        for (int i = 0; S.dsel[i] && S.dsel[i] != kCR; ++i) out_c(S.dsel[i]);
        out_c('=');
        getline_raw();
        if (S.len <= 0) return;
        const int n = S.len < int(sizeof S.dsel) - 1 ? S.len : int(sizeof S.dsel) - 1;
        std::memcpy(S.dsel, S.line, size_t(n));
        S.dsel[n] = kCR;
        out_c('+');
        return;
    }
    char path[kPathMax];
    dumper d{open_core(path), 0, true};
    if (d.fd < 0) { out_c('-'); return; }
    crlf();
    bool ok = release_label(d);
    if (!ok) out_c('-');
    else if (!walk(d)) cmd_err();
    else out_c('+');
    close(d.fd);
}

}  // namespace sdb

extern "C" int sdb_write_core(const char* selection) {
    using namespace sdb;
    // The selection goes through the command line's own parser.
    const int saved_pos = S.pos;
    char saved_line[kLineMax];
    std::memcpy(saved_line, S.line, sizeof saved_line);
    int n = 0;
    while (selection[n] && selection[n] != kCR && n < kLineMax - 1) S.line[n] = selection[n], ++n;
    S.line[n] = kCR;
    S.pos = 0;
    char path[kPathMax];
    dumper d{open_core(path), 0, S.echo_sections};
    int rc = -1;
    if (d.fd >= 0) {
        if (S.echo_sections) {
            crlf();
        } else {
            // The automatic dump of a fatal signal names its file on the process's terminal.
            crlf();
            out("Tesk core dump:");
            out(path);
        }
        if (release_label(d) && walk(d)) rc = 0;
        close(d.fd);
        if (!S.echo_sections) crlf();
    }
    std::memcpy(S.line, saved_line, sizeof saved_line);
    S.pos = saved_pos;
    return rc;
}
