// The small host functions: terminal attribute control for the monitor's serial-line driver (stty),
// hex conversion between bytes and text (rdhex, whex, memxcpy), a line drop (dtr), the size of an
// open file, the pid of a virtual process and the ODBC-client test. Words exchanged with the virtual
// code are in the monitor's form, their 16-bit halves swapped. Every failure is a result code; the
// terminal is left as it was when a request fails.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "monitor/gate/gate.h"
#include "vmhost/host.h"
#include "q4/sdata.h"
#include "vmhost/hostfn.h"

namespace {

using mk::AM;
// These functions work straight on descriptors and caller buffers. A terminal request passes from
// stty through stty_on, which fetches the current attributes once and hands a copy to the handler
// for that request; setters edit the copy and send it through apply. The hex functions share
// to_hex and hex_digit and keep no state between calls.
enum { ST_OPEN = -1, ST_GET = -2, ST_TEXT = -3, ST_REQ = -4, ST_SET = -5, ST_LINE = -6 };
// The values are the request numbers themselves, 0 to 9, with SR_LINE_SET as request 4, so the
// order is fixed.
enum stty_req { SR_TEXT_GET, SR_TEXT_SET, SR_WORDS_GET, SR_WORDS_SET, SR_LINE_SET, SR_LINE_GET,
                SR_BREAK, SR_FLOW, SR_FLUSH, SR_DRAIN };
// Indexes count 32-bit words, not bytes. Words 6 and 7 are neither read by line_set nor written by
// line_get.
enum line_word { LW_SPEED, LW_PARITY, LW_STOP, LW_SIZE, LW_FLOW, LW_MODEM, LW_INTR = 8, LW_QUIT = 9 };
enum { HEX_PIECE = 512, WHEX_CHUNK = 127, LINE_WORDS = 10, TEXT_IN_MAX = 127 };
// Line set-up of request 4: start/stop both ways and break interrupt; output post-processing and
// its delay bits; signals with no flush after interrupt.
constexpr tcflag_t LINE_IFLAG = IXON | IXOFF | BRKINT;
constexpr tcflag_t LINE_OFLAG = 0x1800;
constexpr tcflag_t LINE_LFLAG = ISIG | NOFLSH;
enum { CC_VMIN_SLOT = VMIN, CC_VEOL_SLOT = 11 };

struct speed_code { int baud; speed_t code; };
// Both directions search this table. A rate missing from it leaves the speed alone in line_set and
// reads as -1 in line_get.
constexpr speed_code BAUDS[] = {{0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134},
                                {150, B150}, {200, B200}, {300, B300}, {600, B600}, {1200, B1200},
                                {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
                                {38400, B38400}};
struct size_code { int bits; tcflag_t flag; };
constexpr size_code SIZES[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

const char HEX[] = "0123456789ABCDEF";

// The signed result matters: a stored 0xFFFFFFFF reads as -1, which line_set takes as "keep this
// character".
int32_t word(const void* buf, int i) { return int32_t(q4::get_hw(static_cast<const char*>(buf) + 4 * i)); }
void put_word(void* buf, int i, int32_t v) { q4::put_hw(static_cast<char*>(buf) + 4 * i, uint32_t(v)); }

// TCSADRAIN lets output already written leave at the old settings before the new ones take effect.
int apply(int fd, const termios& t) { return tcsetattr(fd, TCSADRAIN, &t) == 0 ? 0 : ST_SET; }

// The attribute text: four flag words "%08X" and two characters "%02X", separated by marks.
int text_get(const termios& t, char* buf) {
    // The text is 41 characters, 4 * 8 + 2 * 2 digits and 5 marks, plus the closing zero.
    snprintf(buf, STTY_TEXT_MAX, "%08X%c%08X%c%08X%c%08X%c%02X%c%02X", unsigned(t.c_iflag), AM,
             unsigned(t.c_oflag), AM, unsigned(t.c_cflag), AM, unsigned(t.c_lflag), AM,
             unsigned(t.c_cc[VINTR]), AM, unsigned(t.c_cc[VQUIT]));
    return 0;
}

// The text is read from a bounded copy: the caller's buffer need not end within reach.
int text_set(int fd, termios t, const char* buf) {
    char text[TEXT_IN_MAX + 1] = {};
    memcpy(text, buf, strnlen(buf, TEXT_IN_MAX));
    unsigned v[6];
    char fmt[32];
    snprintf(fmt, sizeof fmt, "%%x%c%%x%c%%x%c%%x%c%%x%c%%x", AM, AM, AM, AM, AM);
    // All six fields must convert before anything is changed. Empty text makes sscanf return EOF,
    // which is also below 6 and so gives ST_TEXT.
    if (sscanf(text, fmt, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) < 6) return ST_TEXT;
    t.c_iflag = v[0], t.c_oflag = v[1], t.c_cflag = v[2], t.c_lflag = v[3];
    t.c_cc[VINTR] = cc_t(v[4]), t.c_cc[VQUIT] = cc_t(v[5]);
    return apply(fd, t);
}

void words_get(const termios& t, void* buf) {
    const int32_t w[6] = {int32_t(t.c_iflag), int32_t(t.c_oflag), int32_t(t.c_cflag),
                          int32_t(t.c_lflag), t.c_cc[VINTR], t.c_cc[VQUIT]};
    for (int i = 0; i < 6; i++) put_word(buf, i, w[i]);
}

// Takes the six words in the order words_get stores them. Control characters other than interrupt
// and quit keep their fetched values.
int words_set(int fd, termios t, const void* buf) {
    t.c_iflag = tcflag_t(word(buf, 0)), t.c_oflag = tcflag_t(word(buf, 1));
    t.c_cflag = tcflag_t(word(buf, 2)), t.c_lflag = tcflag_t(word(buf, 3));
    t.c_cc[VINTR] = cc_t(word(buf, 4)), t.c_cc[VQUIT] = cc_t(word(buf, 5));
    return apply(fd, t);
}

// A word outside the listed values leaves its setting as fetched. Parity 0 clears PARENB but not
// PARODD, so line_get has to test PARENB first.
void set_parity_stop_size(termios& t, const void* buf) {
    switch (word(buf, LW_PARITY)) {
    case 0: t.c_cflag &= ~PARENB; break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB, t.c_cflag &= ~PARODD; break;
    }
    switch (word(buf, LW_STOP)) {
    case 1: t.c_cflag &= ~CSTOPB; break;
    case 2: t.c_cflag |= CSTOPB; break;
    }
    // The size is a field of several bits, so it is cleared before the new code goes in: ORing CS7
    // over CS8 would still leave CS8.
    for (const size_code& s : SIZES)
        if (s.bits == word(buf, LW_SIZE)) t.c_cflag = (t.c_cflag & ~CSIZE) | s.flag;
}

int line_set(int fd, termios t, const void* buf) {
    // The fixed flags come first because the flow word below adjusts c_iflag; a flow word other
    // than 0 or 1 keeps the start/stop flags set here.
    t.c_iflag = LINE_IFLAG, t.c_oflag = LINE_OFLAG, t.c_lflag = LINE_LFLAG;
    // LINE_LFLAG has no ICANON, so input is not gathered into lines and a VMIN of 1 makes a
    // blocking read wait for at least one byte.
    t.c_cc[CC_VMIN_SLOT] = 1, t.c_cc[CC_VEOL_SLOT] = 1;
    for (const speed_code& s : BAUDS)
        if (s.baud == word(buf, LW_SPEED)) cfsetispeed(&t, s.code), cfsetospeed(&t, s.code);
    set_parity_stop_size(t, buf);
    switch (word(buf, LW_FLOW)) {
    case 0: t.c_iflag |= IXON | IXOFF; break;
    case 1: t.c_iflag &= ~(IXON | IXOFF); break;
    }
    // With the global flag set the modem word is ignored and CLOCAL and HUPCL stay as fetched.
    // Otherwise 0 heeds carrier and hangs up on last close, and 1 does the opposite.
    if (!clocal_flag_global) switch (word(buf, LW_MODEM)) {
        case 0: t.c_cflag &= ~CLOCAL, t.c_cflag |= HUPCL; break;
        case 1: t.c_cflag |= CLOCAL, t.c_cflag &= ~HUPCL; break;
        }
    if (word(buf, LW_INTR) != -1) t.c_cc[VINTR] = cc_t(word(buf, LW_INTR));
    if (word(buf, LW_QUIT) != -1) t.c_cc[VQUIT] = cc_t(word(buf, LW_QUIT));
    return apply(fd, t);
}

void line_get(const termios& t, void* buf) {
    int speed = -1, size = -1;
    for (const speed_code& s : BAUDS)
        if (s.code == (t.c_cflag & CBAUD)) speed = s.baud;
    for (const size_code& s : SIZES)
        if (s.flag == (t.c_cflag & CSIZE)) size = s.bits;
    put_word(buf, LW_SPEED, speed);
    put_word(buf, LW_PARITY, !(t.c_cflag & PARENB) ? 0 : (t.c_cflag & PARODD) ? 1 : 2);
    put_word(buf, LW_STOP, (t.c_cflag & CSTOPB) ? 2 : 1);
    put_word(buf, LW_SIZE, size);
    put_word(buf, LW_FLOW, (t.c_iflag & IXON) ? 0 : 1);
    put_word(buf, LW_MODEM, (t.c_cflag & CLOCAL) ? 1 : 0);
    put_word(buf, LW_INTR, t.c_cc[VINTR]);
    put_word(buf, LW_QUIT, t.c_cc[VQUIT]);
}

// Here arg is a plain number, not a buffer address. A flow value outside 0 to 3 restarts output,
// so a stray value cannot suspend the line; a flush value other than 0 or 1 discards both queues.
int line_action(int fd, int request, int64_t arg) {
    static const int flows[] = {TCOOFF, TCOON, TCIOFF, TCION};
    int r = 0;
    switch (request) {
    case SR_BREAK: r = tcsendbreak(fd, 0); break;
    case SR_FLOW: r = tcflow(fd, arg >= 0 && arg < 4 ? flows[arg] : TCOON); break;
    case SR_FLUSH: r = tcflush(fd, arg == 0 ? TCIFLUSH : arg == 1 ? TCOFLUSH : TCIOFLUSH); break;
    case SR_DRAIN: r = tcdrain(fd); break;
    }
    return r == 0 ? 0 : ST_LINE;
}

int stty_on(int fd, int request, int64_t arg) {
    pid_t fg = tcgetpgrp(fd);
    // A background process that changed its terminal would be stopped by SIGTTOU, so the request
    // ends here with 0, and a get leaves its buffer unfilled. When tcgetpgrp fails, as on a line
    // that is not the controlling terminal, work goes on.
    if (fg > 0 && fg != getpgrp()) return 0;
    termios t;
    if (tcgetattr(fd, &t) != 0) return ST_GET;
    void* buf = reinterpret_cast<void*>(arg);
    switch (request) {
    case SR_TEXT_GET: return text_get(t, static_cast<char*>(buf));
    case SR_TEXT_SET: return text_set(fd, t, static_cast<const char*>(buf));
    case SR_WORDS_GET: words_get(t, buf); return 0;
    case SR_WORDS_SET: return words_set(fd, t, buf);
    case SR_LINE_SET: return line_set(fd, t, buf);
    case SR_LINE_GET: line_get(t, buf); return 0;
    case SR_BREAK: case SR_FLOW: case SR_FLUSH: case SR_DRAIN: return line_action(fd, request, arg);
    }
    return ST_REQ;
}

// Writes exactly 2 * n characters and no closing zero; byte 0x3F becomes "3F".
void to_hex(const unsigned char* src, int n, char* text) {
    for (int i = 0; i < n; i++) {
        text[2 * i] = HEX[src[i] >> 4];
        text[2 * i + 1] = HEX[src[i] & 0x0F];
    }
}

// Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. The argument must be a
// hex digit, as nothing here rejects others.
int hex_digit(char c) { return c > '9' ? ((c | 0x20) - 'a' + 10) : c - '0'; }

}  // namespace

extern "C" {

// The attribute text of requests 0 and 1 has the fixed room STTY_TEXT_MAX; its buffer must hold it.
int stty(int request, int64_t buffer, const char* device) {
    int fd = 0;
    if (device) {
        if (!*device) return 0;
        // O_NONBLOCK keeps the open from waiting for carrier on a modem line.
        if ((fd = open(device, O_RDONLY | O_NONBLOCK)) < 0) return ST_OPEN;
    }
    int r = stty_on(fd, request, buffer);
    if (device) close(fd);
    return r;
}

// size counts text characters, so 7 asks for 3 bytes and yields at most 6 characters, with no
// closing zero. Short reads are continued until end of file; a failed read returns its negative
// result even after earlier pieces were stored.
int rdhex(int fd, char* text, int size) {
    unsigned char piece[HEX_PIECE];
    int want = size / 2, done = 0;
    while (done < want) {
        int n = want - done < HEX_PIECE ? want - done : HEX_PIECE;
        ssize_t got = read(fd, piece, size_t(n));
        if (got < 0) return int(got);
        if (got == 0) break;
        to_hex(piece, int(got), text + 2 * done);
        done += int(got);
    }
    return 2 * done;
}

// An odd last digit is dropped: nothing past the text is read.
int whex(int fd, const char* text) {
    unsigned char chunk[WHEX_CHUNK];
    int n = 0, total = 0;
    for (const char* p = text; p[0] && p[1]; p += 2) {
        chunk[n++] = static_cast<unsigned char>(hex_digit(p[0]) * 16 + hex_digit(p[1]));
        // A full chunk is written at once and the rest after the loop: 256 digits make 128 bytes,
        // sent as 127 and then 1.
        if (n == WHEX_CHUNK) {
            ssize_t w = write(fd, chunk, size_t(n));
            if (w < 0) return int(w);
            total += n, n = 0;
        }
    }
    if (n) {
        ssize_t w = write(fd, chunk, size_t(n));
        if (w < 0) return int(w);
        total += n;
    }
    return total;
}

// n counts text characters. The returned pointer is just past the bytes used, so a caller can go
// on from there: n of 7 converts 3 bytes and returns src + 3.
const unsigned char* memxcpy(char* text, const unsigned char* src, int n) {
    to_hex(src, n / 2, text);
    return src + n / 2;
}

// Opening and closing the device lets its last close drop the line when HUPCL is set. An empty
// name closes descriptor 0 instead. Each path returns -1, so the result does not tell success from
// failure.
int dtr(const char* device) {
    if (!*device) {
        close(0);
        return -1;
    }
    int fd = open(device, O_RDWR | O_NONBLOCK);
    if (fd >= 0) close(fd);
    return -1;
}

int64_t fsize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

int pcgetpid(int n) { return pgetpid(reinterpret_cast<void*>(gmpcb.mcb), n); }
int IsODBCProc(void) { return OdbcIpAddr ? 1 : 0; }
void ShowNetworkError(void) {}

}  // extern "C"
