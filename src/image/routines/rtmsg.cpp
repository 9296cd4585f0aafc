// The run time's messages in a machine: the routine behind the run-time message gate code, which a
// program's fatal and non-fatal run-time errors, a failed OPEN without ELSE and a module that does
// not verify reach (operands: message number, argument, line, &string, &program name).
//
// The message is one line built from the machine's message file (tcl::message_line; a run-time
// error's ends with the error's own text, from the file's lines that word them), shown on the
// process's terminal as CRT shows text and written to the machine's error log, so that an error of a
// process without a terminal (a client's slave, a phantom) is still found. The string and program
// name come from the program: bytes that would steer a terminal (control characters, marks) are
// shown as '.', and each is cut at kShownMax bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/tcl/tcl.h"
#include "image/routines/term.h"
#include "image/routines/common.h"
#include "q4/errlog_rec.h"
#include "vmhost/vmhost.h"

namespace vr {

namespace {

// The run time's message numbers the image words on its own: a run-time error by number, an OPEN
// that failed with no ELSE, an object module that does not verify.
constexpr int MSG_RUNTIME_ERROR = 66, MSG_OPEN_FAILED = 255, MSG_BAD_MODULE = 877;
constexpr size_t kShownMax = 200;

// The lines of the message file that word the run-time errors, each starting with the number it
// words: the text a run-time error's message ends with.
constexpr int kErrorTextFirst = 100, kErrorTextLast = 199;

// The text of run-time error n (after its number and blank), or null when the file words none.
const char* error_text(int n) {
    char number[16];
    const int len = std::snprintf(number, sizeof number, "%d ", n);
    for (int line = kErrorTextFirst; line <= kErrorTextLast; ++line) {
        const char* t = tcl::message_text(line);
        if (std::strncmp(t, number, size_t(len)) == 0) return t + len;
    }
    return nullptr;
}

// A program's text made safe to show, NUL-terminated in out (kShownMax + 1 bytes).
void shown(text t, char* out) {
    size_t n = t.n < kShownMax ? t.n : kShownMax;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = t.p[i];
        out[i] = c < 0x20 || c == 0x7F || c >= mk::SVM ? '.' : char(c);
    }
    out[n] = 0;
}

// The run time's own messages that come as a pending message "B" and a number: the line of the
// message file each is worded by.
struct b_message {
    int number;
    int line;
};
constexpr b_message kBMessages[] = {
    {1, tcl::m::ABORTED_AT},
    {34, tcl::m::FILE_NOT_SHOWN},
    {900, tcl::m::MASK_TOO_WIDE},
};
constexpr int kPartsMax = 8;
constexpr size_t kNumberDigits = 6;

// A message id that is a number: its digits (after a "B" when b), at most kNumberDigits; -1 else.
int number_of(const char* id, bool b) {
    if (b) {
        if (id[0] != 'B') return -1;
        ++id;
    }
    const size_t n = std::strlen(id);
    if (n == 0 || n > kNumberDigits || std::strspn(id, "0123456789") != n) return -1;
    return std::atoi(id);
}

// The message file's line for a pending message's id, or 0 when the id is a text of its own.
int line_of(const char* id) {
    const int n = number_of(id, false);
    if (n >= 0) return n;
    const int b = number_of(id, true);
    for (const b_message& m : kBMessages)
        if (m.number == b) return m.line;
    return 0;
}

// An SQL message whose argument is empty ends at the colon before it: "Table not found." rather
// than "Table not found: ".
void end_without_argument(tcl::buf* out) {
    if (out->n >= 2 && out->p[out->n - 2] == ':' && out->p[out->n - 1] == ' ') {
        out->p[out->n - 2] = '.';
        --out->n;
    }
}

// An ABORT's report (its line, then the ABORT's own text when it had one): the line of the message
// file, shown where the program's output goes like any message and written to the error log with the
// text, so that the abort of a session without a terminal (a client's subroutine) is found there.
void abort_report(tcl::buf* out, const char* const* args, int nargs) {
    tcl::message_line(out, tcl::m::ABORTED_AT, args, nargs > 0 ? 1 : 0);
    tcl::buf logged{};
    tcl::append(&logged, out->p, out->n);
    if (nargs > 1 && args[1][0]) {
        tcl::append(&logged, " (", 2);
        tcl::append(&logged, args[1], std::strlen(args[1]));
        tcl::append(&logged, ")", 1);
    }
    if (!logged.nomem && logged.n) logperr(q4::kLogRunTime, int(logged.n), logged.p);
    tcl::release(&logged);
}

}  // namespace

// In the order of their lines; numbers the engine neither raises nor completes with have none.
const int kSqlMessages[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 25, 26, 31, 33, 34, 36, 40,
    46, 47, 48, 49, 53, 57, 61, 62, 64, 65, 66, 67, 68, 70, 73, 88, 92, 93, 98, 99, 100, 101, 103, 105, 107,
    108, 109, 110, 113, 116, 117, 121, 499, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511, 513, 512,
    122,
};
const size_t kSqlMessageCount = sizeof kSqlMessages / sizeof kSqlMessages[0];

int sql_message_line(const char* name) {
    if (std::strncmp(name, "SQL", 3) != 0 || std::strlen(name) != 6 || std::strspn(name + 3, "0123456789") != 3)
        return 0;
    const int number = std::atoi(name + 3);
    for (size_t k = 0; k < kSqlMessageCount; ++k)
        if (kSqlMessages[k] == number) return kSqlFirstLine + int(k);
    return 0;
}

// A program's pending message (STOP, ABORT and ERROR with their texts, the run time's own "B"
// messages, the SQL engine's "SQL" ones): parts separated by attribute marks, the first naming the
// message. A number, a known "B" number or an SQL message with a text shows that line of the message
// file with the other parts as its arguments; any other
// first part is a text of its own, shown with the other parts after it, blank-separated. The line
// goes where the program's terminal output goes; an empty message shows nothing.
int r_msg_output(gate::msg_output_view v, int, int) {
    const text t = text_of(v.message());
    if (!t.n) return 0;
    char parts[kPartsMax][kShownMax + 1];
    int n = 0;
    for (size_t from = 0; from <= t.n && n < kPartsMax; ++n) {
        const uint8_t* e = static_cast<const uint8_t*>(std::memchr(t.p + from, mk::AM, t.n - from));
        const size_t end = e ? size_t(e - t.p) : t.n;
        shown(text{t.p + from, end - from}, parts[n]);
        from = end + 1;
    }
    tcl::buf out{};
    const int line = line_of(parts[0]);
    const int sql_line = sql_message_line(parts[0]);
    const char* args[kPartsMax];
    for (int k = 1; k < n; ++k) args[k - 1] = parts[k];
    if (sql_line > 0) {
        tcl::named_message_line(&out, parts[0], sql_line, args, n - 1);
        end_without_argument(&out);
    } else if (line == tcl::m::ABORTED_AT) {
        abort_report(&out, args, n - 1);
    } else if (line > 0) {
        tcl::message_line(&out, line, args, n - 1);
    } else {
        for (int k = 0; k < n; ++k) {
            if (k) tcl::append(&out, " ", 1);
            tcl::append(&out, parts[k], std::strlen(parts[k]));
        }
    }
    tcl::append(&out, "\r\n", 2);
    if (!out.nomem) term_text(reinterpret_cast<const char*>(out.p), out.n);
    tcl::release(&out);
    return 0;
}

int r_rt_message(gate::rt_message_view v, int count, int) {
    const int message = v.message();
    char arg[16], line[16], s[kShownMax + 1], name[kShownMax + 1];
    std::snprintf(arg, sizeof arg, "%d", v.argument());
    std::snprintf(line, sizeof line, "%d", v.line());
    shown(count > 3 ? text_of(v.text()) : text{nullptr, 0}, s);
    shown(count > 4 ? text_of(v.name()) : text{nullptr, 0}, name);
    tcl::buf t{};
    bool with_string = s[0] != 0;
    if (message == MSG_RUNTIME_ERROR) {
        const char* args[] = {arg, name, line};
        tcl::message_line(&t, tcl::m::RT_ERROR, args, 3);
        if (const char* said = error_text(v.argument())) {
            tcl::append(&t, " ", 1);
            tcl::append(&t, said, std::strlen(said));
        }
    } else if (message == MSG_OPEN_FAILED && v.argument() == MSG_BAD_MODULE) {
        // A module the loader refused: the program, and the reason (with the instruction) it gives.
        const char* args[] = {name, s};
        tcl::message_line(&t, tcl::m::PROGRAM_NOT_RUN, args, 2);
        with_string = false;
    } else if (message == MSG_OPEN_FAILED) {
        const char* args[] = {s, arg, name};
        tcl::message_line(&t, tcl::m::RT_OPEN, args, 3);
        with_string = false;
    } else if (message == MSG_BAD_MODULE) {
        const char* args[] = {s[0] ? s : name};
        tcl::message_line(&t, tcl::m::RT_BAD_MODULE, args, 1);
        with_string = false;
    } else {
        char number[16];
        std::snprintf(number, sizeof number, "%d", message);
        const char* args[] = {number, arg, name, line};
        tcl::message_line(&t, tcl::m::RT_OTHER, args, 4);
    }
    if (with_string) {
        tcl::append(&t, " (", 2);
        tcl::append(&t, s, std::strlen(s));
        tcl::append(&t, ")", 1);
    }
    if (t.n) {
        logperr(q4::kLogRunTime, int(t.n), t.p);
        tcl::append(&t, "\r\n", 2);
        if (!t.nomem) term_text(reinterpret_cast<const char*>(t.p), t.n);
    }
    tcl::release(&t);
    return 0;
}

}  // namespace vr
