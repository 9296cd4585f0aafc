// The system debugger's show-and-change commands: a frame by FID and displacement, a frame through
// an address register ("r"), a frame's links ("l"), its hash entry and buffer header ("h", "H"),
// native memory ("m"), a PIB ("p") and the saved registers ("x"). They share one interactive loop:
// show a window ending in "=", read a line, store what was typed, step with Ctrl-N and Ctrl-P.
//
// Frames are held by a use count while shown and given back when the display leaves them. Native
// memory is read and written through the probes of sdb_term.cpp, so an address that is not mapped
// answers "ADDR" instead of faulting inside the debugger.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include "debug/sdb_local.h"
#include "monitor/sdb_door.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/paths.h"

namespace sdb {

namespace {

constexpr int kDefaultWindow = 4;
constexpr int kHeaderWindow = 64;
constexpr int kHashEntrySize = 32;
constexpr int kRegsPerLine = 4;
constexpr int kSymRecord = 32, kSymBuckets = 256, kSymName = 28;

int window() { return S.window ? S.window : (S.window = kDefaultWindow); }

buffer_header* get_frame(uint32_t fid) {
    int rc = 0;
    buffer_header* h = sdb_door::get(fid, &rc);
    if (!h) out(rc == -1 ? "MEM FULL" : "&");
    return h;
}

// After a shown window: a value typed is stored; a format or Ctrl-N/P/F asks for another showing.
// Returns the key that continues the display, or 0 when it ends.
int after_show(uint8_t* at, buffer_header* mark) {
    getline_raw();
    getfmt();
    if (S.len == 0) return 0;
    const int r = getval(at, window());
    if (r < 0) return 0;
    if (r == 0 && mark) mark->modified = 1;
    return S.len < 0 ? S.len : 0;
}

// The window's end: ";" and a window 0..max, or the end of the line. False (and "ADDR") otherwise.
bool window_arg(int max) {
    if (cur() == ';') {
        skip();
        const int64_t w = getnum();
        if (!S.digits || w < 0 || w > max) return false;
        S.window = int(w);
    }
    return line_end();
}

void frame_display(uint32_t fid, int disp) {
    buffer_header* h = get_frame(fid);
    if (!h) return;
    bool first = true;
    for (;;) {
        if (!first) { crlf(); prtva(fid, disp); }
        first = false;
        uint8_t* at = reinterpret_cast<uint8_t*>(h->buffer) + disp;
        dump(at, window());
        const int key = after_show(at, h);
        if (key == kKeyNext || key == kKeyPrev) {
            const frame* f = reinterpret_cast<const frame*>(h->buffer);
            int nd = disp + (key == kKeyNext ? window() : -window());
            uint32_t nf = fid;
            if (nd > kMaxDisp) nf = q4::get_hw(&f->t.fwd), nd = 0;
            else if (nd < 0) nf = q4::get_hw(&f->t.back), nd = kFrameWindowMax - window();
            if (nf != fid) {
                sdb_door::release(h);
                h = nullptr;
                if (!nf) { addr_err(); return; }
                if (!(h = get_frame(nf))) return;
                fid = nf;
            }
            disp = nd;
        } else if (key != kKeyFormat) {
            break;
        }
    }
    sdb_door::release(h);
}

// The symbol file: only the installed one is read (never one from the current folder, which anyone
// who can make the process change folder could plant).
int64_t symbol(int* sym_window) {
    char path[1100];
    q4::path_join(path, sizeof path, q4::libdir(), "sdb.sym");
    char name[kSymName];
    int n = 0;
    while (cur() != kCR && cur() != '+' && cur() != '-' && cur() != ';' && n < kSymName - 1) name[n++] = cur(), skip();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The name's sum wraps as a 32-bit word (computed unsigned: a signed overflow is undefined).
    uint32_t u = 0;
    for (int i = 0; i < n; ++i) u = u * 10 + uint32_t(int32_t(int8_t(name[i])));
    const int32_t h = int32_t(u);
    const int bucket = ((h % kSymBuckets) + kSymBuckets) % kSymBuckets;
    uint32_t off_ws = 0;
    int64_t result = -1;
    if (pread(fd, &off_ws, 4, 4 * bucket) == 4 && off_ws) {
        for (off_t off = q4::get_hw(&off_ws);; off += kSymRecord) {
            uint8_t rec[kSymRecord];
            if (pread(fd, rec, kSymRecord, off) != kSymRecord || rec[0] == kCR) break;
            int k = 0;
            while (k < n && rec[k] == uint8_t(name[k])) ++k;
            if (k == n && rec[k] == kCR) {
                int16_t o;
                std::memcpy(&o, rec + 30, 2);
                *sym_window = int8_t(rec[28]);
                const uint64_t base = rec[29] == 'g' ? uint64_t(gmpcb.mcb) : uint64_t(&gmpcb);
                result = int64_t(base + o);
                break;
            }
        }
    }
    close(fd);
    return result;
}

}  // namespace

void show_native(uint8_t* at, buffer_header* mark) {
    bool first = true;
    for (;;) {
        if (!first) { crlf(); prtra(uint64_t(at)); }
        first = false;
        dump(at, window());
        const int key = after_show(at, mark);
        if (key == kKeyNext) at += window();
        else if (key == kKeyPrev) at -= window();
        else if (key != kKeyFormat && key != kKeyFwd) return;
    }
}

void cmd_frame() {
    const int64_t fid = getnum();
    if (!S.digits || !fid_ok(fid)) { addr_err(); return; }
    int64_t disp = 0;
    if (cur() == ',') {
        disp = getnum();
        if (!S.digits || disp < 0 || disp > kMaxDisp) { addr_err(); return; }
    }
    if (!window_arg(kFrameWindowMax)) { addr_err(); return; }
    frame_display(uint32_t(fid), int(disp));
}

void cmd_reg_frame() {
    const int64_t r = getnum();
    if (!S.digits || r < 0 || r > 15 || cur() != ',') { addr_err(); return; }
    const int64_t d = getnum();
    if (!S.digits || d < 0 || d > kMaxDisp || !window_arg(kFrameWindowMax)) { addr_err(); return; }
    const uint32_t pcb_fid = q4::get_hw(&S.exam->pcb_fid);
    buffer_header* ph = pcb_fid ? sdb_door::find(pcb_fid) : nullptr;
    if (!ph) { addr_err(); return; }
    const PCB* pc = reinterpret_cast<const PCB*>(ph->buffer);
    const uint32_t fid = q4::get_hw(&pc->slot[r].fid);
    int rd = pc->slot[r].disp;
    const addr_reg& ar = gmpcb.reg[r];
    if (S.exam == own_pib() && (ar.flags & q4::kRegAttached)) rd = int(ar.addr & 0xFFF);
    sdb_door::release(ph);
    const int64_t disp = d + rd;
    if (disp > kFrameWindowMax || disp < 0 || !fid_ok(fid)) { addr_err(); return; }
    frame_display(fid, int(disp));
}

void cmd_links() {
    int64_t fid = getnum();
    if (!S.digits || !fid_ok(fid) || !line_end()) { addr_err(); return; }
    buffer_header* h = get_frame(uint32_t(fid));
    if (!h) return;
    bool first = true;
    for (;;) {
        frame* f = reinterpret_cast<frame*>(h->buffer);
        if (!first) { crlf(); prtva(uint32_t(fid), 0); }
        first = false;
        out(" .");
        hex(uint8_t(f->t.following), 2);
        out(":.");
        hex(q4::get_hw(&f->t.fwd), 6);
        out(":.");
        hex(q4::get_hw(&f->t.back), 6);
        out(":.");
        hex(uint8_t(f->t.preceding), 2);
        out(":.");
        hex(f->t.next_header & 0xFFFFFFFFu, 8);
        out_c('=');
        getline_raw();
        if (S.len == kKeyNext || S.len == kKeyPrev) {
            const uint32_t nf = q4::get_hw(S.len == kKeyNext ? &f->t.fwd : &f->t.back);
            sdb_door::release(h);
            if (!nf || !fid_ok(nf)) { addr_err(); return; }
            if (!(h = get_frame(nf))) return;
            fid = nf;
            continue;
        }
        if (S.len > 0) {
            // Up to five fields separated by single commas; an empty field keeps its value.
            for (int field = 0; field < 5 && !line_end(); ++field) {
                if (field && cur() == ',') skip();
                if (cur() == ',' || line_end()) continue;
                const int64_t v = getnum();
                switch (field) {
                    case 0: f->t.following = int8_t(v); break;
                    case 1: q4::put_hw(&f->t.fwd, uint32_t(v)); break;
                    case 2: q4::put_hw(&f->t.back, uint32_t(v)); break;
                    case 3: f->t.preceding = int8_t(v); break;
                    default: f->t.next_header = uint64_t(v); break;
                }
            }
            h->modified = 1;
        }
        break;
    }
    sdb_door::release(h);
}

void cmd_hash(bool with_entry) {
    const int64_t fid = getnum();
    if (!S.digits || !fid_ok(fid)) { addr_err(); return; }
    int n = kHeaderWindow;
    if (cur() == ';') {
        skip();
        const int64_t w = getnum();
        if (!S.digits || w < 1 || w > kHeaderWindow) { addr_err(); return; }
        n = int(w);
    }
    if (!line_end()) { addr_err(); return; }
    MCB* m = mcb();
    if (with_entry) {
        const uint8_t* e = reinterpret_cast<const uint8_t*>(m->hash_table) +
                           kHashEntrySize * (uint32_t(fid) & q4::get_hw(&m->hash_mask));
        crlf();
        prtra(uint64_t(e));
        dump(e, kHashEntrySize);
    }
    buffer_header* h = sdb_door::find(uint32_t(fid));
    if (!h) { out("<NIM>"); return; }
    S.window = n;
    for (;;) {
        crlf();
        prtra(uint64_t(h));
        dump(h, n);
        getline_raw();
        getfmt();
        buffer_header* next = nullptr;
        if (S.len == kKeyNext) next = reinterpret_cast<buffer_header*>(h->newer);
        else if (S.len == kKeyPrev) next = reinterpret_cast<buffer_header*>(h->older);
        else if (S.len == kKeyFwd) next = reinterpret_cast<buffer_header*>(h->hnext);
        else if (S.len == kKeyFormat) continue;
        else { if (S.len > 0) getval(reinterpret_cast<uint8_t*>(h), n); break; }
        if (!next) { addr_err(); break; }
        sdb_door::hold(next);
        sdb_door::release(h);
        h = next;
    }
    sdb_door::release(h);
    S.window = kDefaultWindow;
}

void cmd_mem() {
    bool indirect = false;
    if (cur() == '*') indirect = true, skip();
    uint64_t base = 0;
    if (cur() == 'g') base = uint64_t(gmpcb.mcb), skip();
    else if (cur() == 'l') base = uint64_t(&gmpcb), skip();
    int64_t a;
    int sw = 0;
    if (line_end()) { addr_err(); return; }
    skip();   // the "." or "/" before the address or the symbol
    const int mark = S.pos;
    a = 0;
    int digits = 0;
    for (int d; (d = (cur() >= '0' && cur() <= '9') ? cur() - '0'
                     : (cur() >= 'a' && cur() <= 'f') ? cur() - 'a' + 10
                     : (cur() >= 'A' && cur() <= 'F') ? cur() - 'A' + 10 : -1) >= 0; skip())
        a = a * 16 + d, ++digits;
    if (S.line[mark - 1] == '/' || !digits) {
        S.pos = mark;
        a = symbol(&sw);
        if (a < 0) { addr_err(); return; }
        if (sw) S.window = sw;
    } else {
        a += int64_t(base);
    }
    if (indirect) {
        uint64_t v;
        if (!mem_read(reinterpret_cast<void*>(a), &v, 8)) { addr_err(); return; }
        a = int64_t(v);
    }
    if (!offset_arg(&a)) return;
    if (!window_arg(kFrameWindowMax)) { addr_err(); return; }
    // Probe before the first showing: an unmapped address is answered, not touched.
    uint8_t probe;
    if (!mem_read(reinterpret_cast<void*>(a), &probe, 1)) { addr_err(); return; }
    show_native(reinterpret_cast<uint8_t*>(a), nullptr);
}

void cmd_pib() {
    uint8_t* at = reinterpret_cast<uint8_t*>(own_pib());
    if (cur() >= '0' && cur() <= '9') {
        const int64_t n = getnum();
        if (n < 0 || n >= mcb()->npibs) { addr_err(); return; }
        at = reinterpret_cast<uint8_t*>(pib_n(int(n)));
        if (cur() == ',') { addr_err(); return; }
    }
    if (cur() == '.' || cur() == ',') {
        const int64_t o = getnum();
        if (!S.digits || o < 0 || o >= kPibSize) { addr_err(); return; }
        at += o;
    }
    if (!window_arg(kPibSize)) { addr_err(); return; }
    show_native(at, nullptr);
}

void cmd_regs() {
    crlf();
    prtra(gmpcb.halt_addr);
    const int n = gmpcb.ctx_len / 8;
    const uint64_t* r = gmpcb.halt_regs;
    for (int i = 0; i < n && i < 16; ++i) {
        if (i % kRegsPerLine == 0) crlf();
        // The sixteenth slot follows the fifteen registers the signal path stores.
        uint64_t v = 0;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(r) + 8 * i, 8);
        prtra(v);
        out_c(' ');
    }
}

}  // namespace sdb
