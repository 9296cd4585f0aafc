// The terminal routines of the image: what the monitor does for the run time's terminal statements.
// Output goes through the pager (headings and footings, a page of the terminal's depth, page
// numbers), or to the printer's hold file while PRINTER ON is in force; input reads the terminal a
// byte at a time through the terminal seam (term_dev.h), with echo, erase, length limits, time-outs
// and the DATA stack, which INPUT reads before the keyboard.
//
// One process has one terminal: the state below is the process's own. Nothing here leaves by a
// jump; texts kept across calls are fixed buffers, and a routine never writes past them.
#include "image/tcl/tcl.h"
#include "image/routines/term.h"
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "image/term_dev.h"
#include "image/routines/common.h"
#include "q4/paths.h"
#include "runtime/term.h"
#include "runtime/value.h"
#include "vmhost/vmhost.h"

namespace {

using namespace vr;

constexpr int kTextMax = 4000;        // a heading or footing as given
constexpr int kLineMax = 65535;       // the longest line INPUT or GET takes
constexpr int kDataMax = 64;          // lines the DATA stack holds
constexpr int kFillMax = 16;          // fill characters kept
constexpr int kDefaultWidth = 80, kDefaultDepth = 24;
constexpr int kTimeoutMax = 2000000;   // seconds: the longest TIMEOUT kept in milliseconds
constexpr int kHeadingRefused = -23;  // HEADING: the run time raises run-time error 32
constexpr int kNoInput = -1;          // a read that timed out or lost the terminal
constexpr unsigned char kNoPrompt = 0xFF;
constexpr unsigned char ESC = 0x1B, BS = 0x08, DEL = 0x7F, CR = '\r', LF = '\n';

// SYSTEM numbers the terminal answers (and 19, a fresh item id).
enum : int { SYS_WIDTH = 2, SYS_DEPTH = 3, SYS_TERM_TYPE = 7, SYS_NEW_ITEM_ID = 19 };

// The @-function codes the routines give when no definition item is used (ANSI terminals).
const char* const kAnsiCodes[] = {
    "",            // 0
    "\x1b[H\x1b[2J",  // -1 clear the screen
    "\x1b[H",      // -2 home
    "\x1b[J",      // -3 clear to the end of the screen
    "\x1b[K",      // -4 clear to the end of the line
    "\x1b[5m",     // -5 blink on
    "\x1b[25m",    // -6 blink off
    "",            // -7 protect on
    "",            // -8 protect off
    "\b",          // -9 back one column
    "\x1b[A",      // -10 up one line
    "\x1b[B",      // -11 down one line
    "\x1b[0m",     // -12 all attributes off
    "\x1b[7m",     // -13 reverse on
    "\x1b[27m",    // -14 reverse off
    "\x1b[4m",     // -15 underline on
    "\x1b[24m",    // -16 underline off
    "",            // -17 slave printer on
    "",            // -18 slave printer off
    "\x1b[C",      // -19 forward one column
};
constexpr int kAnsiCount = int(sizeof kAnsiCodes / sizeof kAnsiCodes[0]);

struct term_state {
    char type[33] = "vt100";
    int width = kDefaultWidth, depth = kDefaultDepth;
    bool looked_up = false;      // the type's definition item was looked for
    bool typed = false;          // the type was set (else the process's TERM is taken)
    // pages
    bool paging = false;         // a heading or footing is set
    bool heading_due = true;     // the next output line starts a page
    int lines = 0;               // lines of the current page written
    int page = 1;
    char heading[kTextMax + 1] = "";
    char footing[kTextMax + 1] = "";
    // switches
    bool printer = false;
    bool echo = true;
    unsigned char prompt = '?';
    int channel = 0;
    int timeout = 0;
    // the terminal's switches
    bool hush = false;           // HUSH ON: nothing reaches the terminal (a capture still gets it)
    bool aux = false;            // AUX ON: the terminal's output is copied to the printer
    int spool_queue = 0;         // SPOOLQ: the queue the printer's output is for
    int parity = 0;              // INPUTPARITY: kept; the seam's bytes carry no parity
    bool type_ahead = true;      // TA: keys typed before an input are kept for it
    bool control_keys = false;   // INPUTCTRL ON: control characters are taken as input
    char fill[kFillMax + 1] = "";  // FILLCHARS: sent to the terminal after each line end
    // DATA: lines in order, read by INPUT before the keyboard
    char* data[kDataMax] = {};
    int data_n = 0;
};
term_state g;

// ---- the default terminal: descriptors 0 and 1

int fd_write(const char* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

int fd_read(unsigned char* c, int wait_ms) {
    pollfd pf{0, POLLIN, 0};
    for (;;) {
        const int r = poll(&pf, 1, wait_ms < 0 ? -1 : wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? -1 : 0;
        const ssize_t n = ::read(0, c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? 1 : -1;
    }
}

int fd_ready() {
    pollfd pf{0, POLLIN, 0};
    return poll(&pf, 1, 0) > 0 ? 1 : 0;
}

// ---- output

void emit(const char* p, size_t n) {
    if (g.printer) term_printer_write(p, n);
    else term_text(p, n);
}
void emit(const char* s) { emit(s, std::strlen(s)); }

// The value marks of a heading's text count as line ends, as they do in an item.
struct expanded {
    char text[kTextMax * 2 + 64];
    int n = 0;
    int lines = 0;   // line ends in text
    void put(char c) {
        if (n < int(sizeof text)) text[n++] = c;
    }
    void puts(const char* s) {
        while (*s) put(*s++);
    }
};

void date_text(char* out, size_t n, bool with_time) {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    strftime(out, n, with_time ? "%H:%M:%S %d %b %Y" : "%d %b %Y", &t);
}

// Centres the line that starts at `from` within the terminal's width.
void centre(expanded& e, int from) {
    const int len = e.n - from;
    const int pad = (g.width - len) / 2;
    if (pad <= 0 || e.n + pad > int(sizeof e.text)) return;
    std::memmove(e.text + from + pad, e.text + from, size_t(len));
    std::memset(e.text + from, ' ', size_t(pad));
    e.n += pad;
}

// A heading or footing with its options: 'L' a new line, 'P' the page number, 'D' the date,
// 'T' the time and date, 'C' the line centred, '' a quote; other option letters are ignored.
void expand(const char* spec, expanded& e) {
    int line_at = 0;
    bool centred = false;
    auto end_line = [&] {
        if (centred) centre(e, line_at);
        e.put('\r'), e.put('\n');
        ++e.lines;
        line_at = e.n;
        centred = false;
    };
    for (const char* p = spec; *p; ++p) {
        if ((unsigned char)*p == mk::VM || (unsigned char)*p == mk::AM) {
            end_line();
            continue;
        }
        if (*p != '\'') {
            e.put(*p);
            continue;
        }
        if (p[1] == '\'') {
            e.put('\'');
            ++p;
            continue;
        }
        for (++p; *p && *p != '\''; ++p) {
            char buf[64];
            switch (*p | 0x20) {
            case 'l': end_line(); break;
            case 'p': std::snprintf(buf, sizeof buf, "%d", g.page), e.puts(buf); break;
            case 'd': date_text(buf, sizeof buf, false), e.puts(buf); break;
            case 't': date_text(buf, sizeof buf, true), e.puts(buf); break;
            case 'c': centred = true; break;
            default: break;
            }
        }
        if (!*p) break;
    }
    end_line();
}

int lines_of(const char* spec) {
    if (!*spec) return 0;
    expanded e;
    expand(spec, e);
    return e.lines;
}

void write_block(const char* spec) {
    if (!*spec) return;
    expanded e;
    expand(spec, e);
    emit(e.text, size_t(e.n));
    g.lines += e.lines;
}

// The footing at the foot of the page (blank lines up to it), and the next page begun.
void end_page() {
    const int foot = lines_of(g.footing);
    while (g.depth > 0 && g.lines < g.depth - foot) {
        emit("\r\n");
        ++g.lines;
    }
    write_block(g.footing);
    ++g.page;
    g.lines = 0;
    g.heading_due = true;
}

void start_page_if_due() {
    if (!g.paging || !g.heading_due) return;
    g.heading_due = false;
    write_block(g.heading);
}

void new_line() {
    emit("\r\n");
    if (g.fill[0] && !g.printer && !tcl::innermost_capture()) term_text(g.fill, std::strlen(g.fill));
    ++g.lines;
    if (g.paging && g.depth > 0 && g.lines >= g.depth - lines_of(g.footing)) end_page();
}

void out_text(const text& t, bool line_end) {
    start_page_if_due();
    emit(reinterpret_cast<const char*>(t.p), t.n);
    if (line_end) new_line();
}

// A heading or footing text, cut at kTextMax.
void keep_text(char* to, const text& t) {
    size_t n = t.n < size_t(kTextMax) ? t.n : size_t(kTextMax);
    std::memcpy(to, t.p, n);
    to[n] = 0;
    for (size_t k = 0; k < n; ++k)
        if (!to[k]) to[k] = ' ';
}

// ---- cursor codes of the routines' own (ANSI)

int ansi_code(char* out, size_t cap, int col, int row) {
    if (row >= 0) return std::snprintf(out, cap, "\x1b[%d;%dH", row + 1, col + 1);
    if (col >= 0) return std::snprintf(out, cap, "\r\x1b[%dC", col);
    const long n = -long(col);
    return std::snprintf(out, cap, "%s", n < kAnsiCount ? kAnsiCodes[n] : "");
}

// ---- input

// A read's own wait in tenths of a second; without one, the TIMEOUT in force (seconds), else none.
int wait_ms_of(int tenths) {
    if (tenths > 0) return tenths * 100;
    return g.timeout > 0 ? g.timeout * 1000 : -1;
}

bool pop_data(char** line) {
    if (g.data_n == 0) return false;
    *line = g.data[0];
    std::memmove(g.data, g.data + 1, sizeof(char*) * size_t(g.data_n - 1));
    g.data[--g.data_n] = nullptr;
    return true;
}

struct line_read {
    char* buf;
    int n = 0;
    int max;
    bool underscore;
};

void echo_bytes(const char* p, size_t n) {
    if (g.echo) term_dev.write(p, n);
}

// Reads one line: 0 at the line's end (or the length reached), kNoInput on a time-out or when the
// terminal is gone. The wait applies to each key.
int read_line(line_read& r, int wait_ms, bool stop_at_max) {
    for (;;) {
        unsigned char c;
        const int got = term_dev.read(&c, wait_ms);
        if (got <= 0) return kNoInput;
        if (c == CR || c == LF) return 0;
        if (c == BS || c == DEL) {
            if (r.n > 0) {
                --r.n;
                echo_bytes(r.underscore ? "\b_\b" : "\b \b", 3);
            }
            continue;
        }
        if (c < 0x20 && !g.control_keys) continue;
        if (r.n >= r.max) continue;
        r.buf[r.n++] = char(c);
        echo_bytes(reinterpret_cast<const char*>(&c), 1);
        if (stop_at_max && r.n >= r.max) return 0;
    }
}

// The error line: the terminal's last line, the cursor put back afterwards.
void error_line(const text& t) {
    char pos[32];
    const int n = ansi_code(pos, sizeof pos, 0, g.depth > 0 ? g.depth - 1 : 23);
    term_dev.write("\x1b" "7", 2);
    term_dev.write(pos, size_t(n));
    term_dev.write(reinterpret_cast<const char*>(t.p), t.n);
    term_dev.write("\x1b[K\x1b" "8", 5);
}

// The type's definition item (width, depth), read once when a reader is registered.
void look_up_size() {
    if (g.looked_up) return;
    g.looked_up = true;
    const char* env = getenv("TERM");
    if (!g.typed && env && term_type_ok(env, int64_t(std::strlen(env))))
        std::snprintf(g.type, sizeof g.type, "%s", env);
    g.typed = true;
    int w = 0, d = 0;
    if (!term_definition || term_definition(g.type, &w, &d) != 0) return;
    if (w > 0 && w < 1000) g.width = w;
    if (d > 0 && d < 1000) g.depth = d;
}

}  // namespace

term_dev_ops term_dev = {fd_write, fd_read, fd_ready};
int (*vr::term_definition)(const char*, int*, int*) = nullptr;

extern "C" int term_printer_write(const char* p, size_t n) {
    char path[1100];
    // SPOOLQ n names the queue: its output is held apart from the default queue's.
    if (g.spool_queue > 0)
        std::snprintf(path, sizeof path, "%sq4hold.%d.%d", q4::tmpdir(), int(getpid()), g.spool_queue);
    else
        std::snprintf(path, sizeof path, "%sq4hold.%d", q4::tmpdir(), int(getpid()));
    const int fd = vm_machine_fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd < 0) return -1;
    const bool ok = ::write(fd, p, n) == ssize_t(n);
    close(fd);
    return ok ? 0 : -1;
}

extern "C" void term_setup(const char* type, int width, int depth) {
    if (type && term_type_ok(type, int64_t(std::strlen(type)))) {
        std::snprintf(g.type, sizeof g.type, "%s", type);
        g.looked_up = false;
        g.typed = true;
    }
    if (width > 0) g.width = width;
    if (depth > 0) g.depth = depth;
    if (width > 0 || depth > 0) g.looked_up = true;
}

extern "C" void term_reset(void) {
    for (int k = 0; k < g.data_n; ++k) std::free(g.data[k]);
    term_state fresh;
    std::memcpy(fresh.type, g.type, sizeof fresh.type);
    fresh.width = g.width;
    fresh.depth = g.depth;
    fresh.looked_up = g.looked_up;
    fresh.typed = g.typed;
    g = fresh;
}

namespace vr {

void term_text(const char* p, size_t n) {
    if (tcl::capture_text(p, n)) return;
    if (g.aux) term_printer_write(p, n);
    if (!g.hush) term_dev.write(p, n);
}

// PRINT (op 1 with a line end, 2 without): the pager, or the printer while it is on.
int r_print(gate::print_view v, int, int op) {
    look_up_size();
    out_text(text_of(v.text()), op == 1);
    return 0;
}

// CRT (1 with a line end, 2 without, 3 the field input's display): always the terminal.
int r_crt(gate::crt_view v, int, int op) {
    look_up_size();
    const bool printer = g.printer;
    g.printer = false;
    const text t = text_of(v.text());
    if (op == 3) term_text(reinterpret_cast<const char*>(t.p), t.n);
    else out_text(t, op == 1);
    g.printer = printer;
    return 0;
}

int r_crtf(gate::crtf_view, int, int) { return 0; }

int r_printer(gate::printer_view v, int, int) {
    g.printer = v.n() != 0;
    return 0;
}

int r_print_on(gate::print_on_view v, int, int) {
    g.channel = v.n();
    return 0;
}

// A heading and footing that leave no line of the page for the body are refused.
int r_heading(gate::heading_view v, int, int) {
    look_up_size();
    char spec[kTextMax + 1];
    keep_text(spec, text_of(v.text()));
    if (g.depth > 0 && lines_of(spec) + lines_of(g.footing) >= g.depth) return kHeadingRefused;
    std::memcpy(g.heading, spec, sizeof spec);
    g.paging = true;
    if (g.lines > 0) end_page();
    g.heading_due = true;
    return 0;
}

int r_footing(gate::footing_view v, int, int) {
    look_up_size();
    char spec[kTextMax + 1];
    keep_text(spec, text_of(v.text()));
    if (g.depth > 0 && lines_of(spec) + lines_of(g.heading) >= g.depth) return kHeadingRefused;
    std::memcpy(g.footing, spec, sizeof spec);
    g.paging = true;
    return 0;
}

// PAGE ends the page; PAGE n also numbers the next page n.
namespace {
int page(bool numbered, int next) {
    look_up_size();
    if (g.paging && !(g.heading_due && g.lines == 0)) end_page();
    if (numbered) g.page = next;
    // A captured page break is only the page's end: no screen to clear.
    if (!g.paging && !tcl::innermost_capture()) emit(kAnsiCodes[1]);
    return 0;
}
}  // namespace

int r_page(gate::page_view, int, int) { return page(false, 0); }
int r_page_n(gate::page_n_view v, int, int) { return page(true, v.n()); }

int r_prompt(gate::prompt_view v, int, int) {
    const text t = text_of(v.text());
    g.prompt = t.n ? t.p[0] : kNoPrompt;
    return 0;
}

int r_echo(gate::echo_view v, int, int) {
    g.echo = v.n() != 0;
    return 0;
}

// BREAK and CAPTURING settings: the break handling and EXECUTE read the run time's own flags.
int r_setting(gate::break_set_view, int, int) { return 0; }
int r_out(gate::out_view v, int, int) {
    const char c = char(v.n() & 0xFF);   // OUT and OUTX
    term_text(&c, 1);
    return 0;
}

// Cursor codes into &result: (col, row), (n), and (b, a, c), which has none.
namespace {
int cursor_code(sdata_t** result, const char* buf, int n) {
    store_text(result, reinterpret_cast<const uint8_t*>(buf), size_t(n > 0 ? n : 0));
    return 0;
}
}  // namespace

int r_at_monitor(gate::at_monitor_view v, int, int) {
    char buf[64];
    return cursor_code(v.result(), buf, ansi_code(buf, sizeof buf, v.col(), v.row()));
}
int r_at1(gate::at1_view v, int, int) {
    char buf[64];
    return cursor_code(v.result(), buf, ansi_code(buf, sizeof buf, v.n(), -1));
}
int r_at3(gate::at3_view v, int, int) { return cursor_code(v.result(), "", 0); }

// INPUT, operations 1 to 12 (routine 0x20): the target, then the length (3 to 10), then the wait in
// tenths of a second (7 to 12). Odd operations end with a new line, 5, 6, 9 and 10 show the field as
// underscores and end only at the return key. The answer is the length read, or -1 (a time-out).
// The four operand lists: the target; the target and the length; the target, the length and the
// wait; the target and the wait.
namespace {
int input(int op, sdata_t** target, int len, int wait) {
    look_up_size();
    const bool line_end = (op <= 10 ? (op % 2 == 1) : op == 11);
    const bool underscore = op == 5 || op == 6 || op == 9 || op == 10;
    char* line;
    if (pop_data(&line)) {
        store_text(target, reinterpret_cast<const uint8_t*>(line), std::strlen(line));
        std::free(line);
        if (line_end) new_line();
        return 0;
    }
    start_page_if_due();
    if (!g.type_ahead) r_inputclear(gate::inputclear_view{nullptr}, 0, 0);
    if (g.prompt != kNoPrompt) term_dev.write(reinterpret_cast<const char*>(&g.prompt), 1);
    const int max = len > 0 && len < kLineMax ? len : kLineMax;
    if (underscore && len > 0 && len <= kTextMax)
        for (int pass = 0; pass < 2; ++pass)
            for (int k = 0; k < len; ++k) term_dev.write(pass ? "\b" : "_", 1);
    char* buf = static_cast<char*>(std::malloc(size_t(max)));
    if (!buf) return kNoInput;
    line_read r{buf, 0, max, underscore};
    const int rc = read_line(r, wait_ms_of(wait), len > 0 && !underscore);
    store_text(target, reinterpret_cast<const uint8_t*>(buf), size_t(r.n));
    std::free(buf);
    if (rc == kNoInput) return kNoInput;
    if (line_end) new_line();
    return r.n;
}
}  // namespace

int r_input(gate::input_view v, int, int op) { return input(op, v.target(), 0, 0); }
int r_input_l(gate::input_l_view v, int, int op) { return input(op, v.target(), v.length(), 0); }
int r_input_l_x(gate::input_l_x_view v, int, int op) { return input(op, v.target(), v.length(), v.wait()); }
int r_input_x(gate::input_x_view v, int, int op) { return input(op, v.target(), 0, v.wait()); }

// IN: one byte's code, waiting tenths of a second (-1 or 0 for ever); -1 after a time-out.
int r_in(gate::in_view v, int, int) {
    unsigned char c;
    return term_dev.read(&c, wait_ms_of(v.wait())) == 1 ? c : kNoInput;
}

int r_inputif(gate::inputif_view, int, int) { return g.data_n > 0 || term_dev.ready() ? 1 : 0; }

// INPUTERR (op 1) and the field input's error line (op 2); an empty text clears the line.
int r_inputerr(gate::inputerr_view v, int, int) {
    look_up_size();
    error_line(text_of(v.text()));
    return 0;
}

// GET (routine 0x42): length (0: up to a terminator), &target, wait in tenths of a second (0 for
// ever), echo flag, not used, &(terminator string or null), &second target or null (receives the
// terminator that ended the read), not used, &error word. The bytes read, or -1 after a time-out
// or when the terminal is gone (the targets keep what was read).
int r_get(gate::get_view v, int, int) {
    const int len = v.length();
    sdata_t** target = v.target();
    const int wait = v.wait();
    const bool echo = v.echo() != 0;
    sdata_t** cell = v.terminators();
    sdata_t** target2 = v.second();
    const text terms = cell ? text_of(cell) : text{nullptr, 0};
    const int max = len > 0 && len < kLineMax ? len : (terms.n ? kLineMax : 1);
    char* buf = static_cast<char*>(std::malloc(size_t(max)));
    if (!buf) return kNoInput;
    int n = 0, rc = 0;
    unsigned char ended = 0;
    bool terminated = false;
    while (n < max) {
        unsigned char c;
        if (term_dev.read(&c, wait_ms_of(wait)) != 1) {
            rc = kNoInput;
            break;
        }
        if (terms.n && std::memchr(terms.p, c, terms.n)) {
            ended = c;
            terminated = true;
            break;
        }
        buf[n++] = char(c);
        if (echo) term_dev.write(reinterpret_cast<const char*>(&c), 1);
    }
    store_text(target, reinterpret_cast<const uint8_t*>(buf), size_t(n));
    if (target2) store_text(target2, &ended, terminated ? 1 : 0);
    std::free(buf);
    return rc == kNoInput ? kNoInput : n;
}

// DATA: the text becomes the last line of the stack (a full stack refuses it).
int r_data(gate::data_view v, int, int) {
    const text t = text_of(v.text());   // DATA and STUFFIB
    if (g.data_n >= kDataMax) return -1;
    char* line = static_cast<char*>(std::malloc(t.n + 1));
    if (!line) return -1;
    std::memcpy(line, t.p, t.n);
    line[t.n] = 0;
    g.data[g.data_n++] = line;
    return 0;
}

// RQM and SLEEP: a number of seconds, or a time of day HH:MM[:SS] to sleep until; RQM (no text)
// sleeps a second.
int r_sleep(gate::sleep_view v, int, int) {
    const text t = text_of(v.time());
    if (!t.n) sleep(1);
    else tcl::sleep_for(reinterpret_cast<const char*>(t.p), t.n);
    return 0;
}

// TIMEOUT n: the reads that give no wait of their own end as a time-out after n seconds (0 or less:
// they wait for ever again).
int r_timeout(gate::timeout_view v, int, int) {
    const int secs = v.n();
    g.timeout = secs > 0 && secs <= kTimeoutMax ? secs : 0;
    return 0;
}

// A fresh item id: the day and second, the process (fixed width) and a count of the ids it gave, so
// that no two ids the machine gives are alike.
static void fresh_item_id(char* buf, size_t n) {
    static unsigned given = 0;
    const time_t now = std::time(nullptr);
    std::snprintf(buf, n, "%05ld%05ld%07ld%u", long(now / 86400), long(now % 86400), long(getpid()), ++given);
}

// SYSTEM(n): the terminal's width, depth and type, and a fresh item id; -1 for the numbers this
// routine does not know.
int r_system(gate::system_view v, int, int) {
    look_up_size();
    char buf[40];
    switch (v.n()) {
    case SYS_WIDTH: std::snprintf(buf, sizeof buf, "%d", g.width); break;
    case SYS_DEPTH: std::snprintf(buf, sizeof buf, "%d", g.depth); break;
    case SYS_TERM_TYPE: std::snprintf(buf, sizeof buf, "%s", g.type); break;
    case SYS_NEW_ITEM_ID: fresh_item_id(buf, sizeof buf); break;
    default: return -1;
    }
    store_text(v.result(), reinterpret_cast<const uint8_t*>(buf), std::strlen(buf));
    return 0;
}

// ---- the terminal's switches

// HUSH n; HUSH n SETTING v (&v's value, given the switch's state before, 1 or 0).
namespace {
int hush(int n, int64_t* status) {
    const bool was = g.hush;
    g.hush = n != 0;
    if (status) {
        const int64_t before = was ? 1 : 0;
        std::memcpy(status, &before, sizeof before);
    }
    return 0;
}
}  // namespace

int r_hush(gate::hush_view v, int, int) { return hush(v.n(), nullptr); }
int r_hush_status(gate::hush_status_view v, int, int) { return hush(v.n(), v.status()); }

int r_aux(gate::aux_view v, int, int) {
    g.aux = v.n() != 0;
    return 0;
}

int r_spoolq(gate::spoolq_view v, int, int) {
    g.spool_queue = v.n();
    return 0;
}

int r_inputparity(gate::inputparity_view v, int, int) {
    g.parity = v.n();
    return 0;
}

// TA and INPUTCTRL: a switch, answered 0 (the THEN of the caller).
int r_type_ahead(gate::ta_view v, int, int) {
    g.type_ahead = v.n() != 0;
    return 0;
}

int r_inputctrl(gate::inputctrl_view v, int, int) {
    g.control_keys = v.n() != 0;
    return 0;
}

// INPUTCLEAR: the keys typed ahead are dropped (the DATA stack stays).
int r_inputclear(gate::inputclear_view, int, int) {
    unsigned char c;
    while (term_dev.ready() && term_dev.read(&c, 0) == 1) {
    }
    return 0;
}

// CLEARDATA: the DATA stack is emptied.
int r_cleardata(gate::cleardata_view, int, int) {
    for (int k = 0; k < g.data_n; ++k) std::free(g.data[k]);
    std::memset(g.data, 0, sizeof g.data);
    g.data_n = 0;
    return 0;
}

// STUFFIB: the text becomes input for the next INPUT, after what the DATA stack holds already.
int r_stuffib(gate::stuffib_view v, int count, int op) { return r_data(v, count, op); }

// FILLCHARS: up to kFillMax bytes sent after each line end on the terminal; empty: none.
int r_fillchars(gate::fillchars_view v, int, int) {
    const text t = text_of(v.text());
    const size_t n = t.n < size_t(kFillMax) ? t.n : size_t(kFillMax);
    std::memcpy(g.fill, t.p, n);
    g.fill[n] = 0;
    return 0;
}

// PRINTCHAR: the text as output of its own, without a line end (the printer while PRINTER ON).
int r_printchar(gate::printchar_view v, int, int) {
    const text t = text_of(v.text());
    start_page_if_due();
    emit(reinterpret_cast<const char*>(t.p), t.n);
    return 0;
}

// OUTX: one byte, as OUT sends it.
int r_outx(gate::outx_view v, int count, int op) { return r_out(v, count, op); }

}  // namespace vr
