// The command processor's core: splitting a sentence into words, finding its verb in the verb table,
// the output of a command (standard output, or the captured text of an EXECUTE) and its messages,
// and the virtual routines behind TCL, EXECUTE, CHAIN, DATA, TCLREAD and SLEEP.
//
// Contract with the run time (operands as commands.cpp sends them): the sentence arrives as the
// address of the caller's string pointer; EXECUTE's result variables as the addresses of string
// pointers, replaced with vr::store_text (captured output: the lines separated by a newline, no
// newline after the last; returned codes: each message number with its arguments after value marks,
// messages separated by attribute marks). Stacked input (DATA) is kept for the next command and
// dropped when that command ends. A routine answers 0 once the processor has run the sentence.
#include "image/tcl/tcl.h"
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/routines/common.h"
#include "q4/paths.h"
#include "q4/sdata.h"
#include "vmhost/vmhost.h"

namespace tcl {

// ---- buffers and output

bool append(buf* b, const void* p, size_t n) {
    if (b->nomem) return false;
    if (b->n + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->n + n + 1) cap *= 2;
        uint8_t* q = static_cast<uint8_t*>(std::realloc(b->p, cap));
        if (!q) {
            b->nomem = true;
            return false;
        }
        b->p = q;
        b->cap = cap;
    }
    if (n) std::memcpy(b->p + b->n, p, n);
    b->n += n;
    b->p[b->n] = 0;
    return true;
}

void release(buf* b) {
    std::free(b->p);
    *b = buf{};
}

namespace {

// Standard output gets whole lines; a pipe that is gone loses the output, never the command.
void write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

// Held output for standard output is written once it reaches this size.
constexpr size_t kFlushAt = 16384;

}  // namespace

void flush(out* o) {
    if (o->capture || !o->text.n) return;
    write_all(STDOUT_FILENO, o->text.p, o->text.n);
    o->text.n = 0;
}

namespace {
// The innermost EXECUTE ... CAPTURING running now (each EXECUTE keeps the one it found).
out* g_capture;
}  // namespace

out* innermost_capture() { return g_capture; }

bool capture_text(const char* p, size_t n) {
    if (!g_capture) return false;
    buf* t = &g_capture->text;
    size_t from = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] != '\r' || p[i + 1] != '\n') continue;
        append(t, p + from, i - from);
        from = i + 1;
    }
    append(t, p + from, n - from);
    return true;
}

void line(out* o, const char* text, size_t n) {
    out* into = o->capture ? o : g_capture;
    if (into) {
        append(&into->text, text, n);
        append(&into->text, "\n", 1);
        return;
    }
    append(&o->text, text, n);
    append(&o->text, "\n", 1);
    if (o->text.n >= kFlushAt || o->text.nomem) {
        flush(o);
        o->text.nomem = false;
    }
}

void line(out* o, const char* text) { line(o, text, std::strlen(text)); }

// Only the process that boots the machine reads the message file with its configuration; another
// process reads it at its first message, when the machine's folder holds it.
const char* message_text(int n) {
    if (!::msg) {
        char path[1100];
        std::snprintf(path, sizeof path, "%smsg.txt", q4::libdir());
        if (access(path, R_OK) == 0) build_msg();
    }
    if (!::msg || n < 0 || n >= msg_count || !::msg[n]) return "";
    return ::msg[n];
}

namespace {

// The text with each %s replaced by the next argument (none left: nothing); the message file's
// text is never used as a format of its own.
void format(buf* b, const char* t, const char* const* args, int nargs) {
    int k = 0;
    for (const char* c = t; *c; ++c) {
        if (c[0] == '%' && c[1] == 's') {
            if (k < nargs) append(b, args[k], std::strlen(args[k]));
            ++k;
            ++c;
        } else {
            append(b, c, 1);
        }
    }
}

}  // namespace

void message_line(buf* t, int n, const char* const* args, int nargs) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", n);
    named_message_line(t, name, n, args, nargs);
}

void named_message_line(buf* t, const char* name, int n, const char* const* args, int nargs) {
    append(t, "[", 1);
    append(t, name, std::strlen(name));
    append(t, "] ", 2);
    format(t, message_text(n), args, nargs);
}

void msg(out* o, int n, const char* a, const char* b, const char* c) {
    const char* args[3] = {a, b, c};
    int nargs = a ? (b ? (c ? 3 : 2) : 1) : 0;
    buf t{};
    message_line(&t, n, args, nargs);
    line(o, reinterpret_cast<const char*>(t.p), t.n);
    release(&t);
    code(o, n, args, nargs);
}

void code(out* o, int n, const char* const* args, int nargs) {
    char num[16];
    const int h = std::snprintf(num, sizeof num, "%d", n);
    if (o->codes.n) append(&o->codes, &mk::AM, 1);
    append(&o->codes, num, size_t(h));
    for (int k = 0; k < nargs; ++k) {
        append(&o->codes, &mk::VM, 1);
        append(&o->codes, args[k], std::strlen(args[k]));
    }
}

// ---- words

namespace {
bool quote_char(char c) { return c == '"' || c == '\'' || c == '\\'; }
}

bool split(char* text, size_t n, words* ws) {
    ws->n = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && text[i] == ' ') ++i;
        if (i >= n) break;
        if (ws->n == kMaxWords) return false;
        const int k = ws->n++;
        if (quote_char(text[i])) {
            const char q = text[i++];
            const size_t b = i;
            while (i < n && text[i] != q) ++i;
            if (i >= n) return false;
            ws->w[k] = text + b;
            ws->len[k] = i - b;
            ws->quoted[k] = true;
            text[i++] = 0;
        } else {
            const size_t b = i;
            while (i < n && text[i] != ' ') ++i;
            ws->w[k] = text + b;
            ws->len[k] = i - b;
            ws->quoted[k] = false;
            if (i < n) text[i++] = 0;
        }
    }
    return true;
}

bool is(const words* ws, int i, const char* k) {
    if (i < 0 || i >= ws->n || ws->quoted[i]) return false;
    const size_t n = std::strlen(k);
    if (ws->len[i] != n) return false;
    for (size_t j = 0; j < n; ++j)
        if (std::toupper(uint8_t(ws->w[i][j])) != uint8_t(k[j])) return false;
    return true;
}

// ---- running a sentence

namespace {

const verb kSqlVerb = {"SQL", v_sql};

// The sentence's first word (up to a blank) is the keyword k, letters compared without regard to
// case.
bool first_word_is(const char* s, size_t n, const char* k) {
    size_t i = 0;
    while (i < n && s[i] == ' ') ++i;
    const size_t kn = std::strlen(k);
    if (n - i < kn || (n - i > kn && s[i + kn] != ' ')) return false;
    for (size_t j = 0; j < kn; ++j)
        if (std::toupper(uint8_t(s[i + j])) != uint8_t(k[j])) return false;
    return true;
}

}  // namespace

int run(const char* sentence, size_t n, out* o) {
    char* copy = static_cast<char*>(std::malloc(n + 1));
    words* ws = static_cast<words*>(std::malloc(sizeof(words)));
    if (!copy || !ws) {
        std::free(copy);
        std::free(ws);
        return -1;
    }
    std::memcpy(copy, sentence, n);
    copy[n] = 0;
    // A sentence that cannot be split is an unknown verb: its first word is shown.
    const bool ok = split(copy, n, ws);
    ws->raw = sentence;
    ws->raw_n = n;
    if (ok && ws->n == 0) {
        std::free(copy);
        std::free(ws);
        return 0;
    }
    const verb* v = nullptr;
    for (size_t k = 0; ok && k < kVerbCount && !v; ++k)
        if (is(ws, 0, kVerbs[k].name)) v = &kVerbs[k];
    // SQL reads its statement from the sentence as given: a statement may have more words than a
    // sentence, or quotes of its own that do not pair as the command's do.
    if (!ok && first_word_is(sentence, n, "SQL")) v = &kSqlVerb;
    const unsigned made = lists_made();
    if (v) {
        v->fn(o, ws);
    } else if (ok && run_cataloged(o, ws)) {
        // a cataloged program ran as the command
    } else {
        char name[64];
        size_t w = 0;
        while (w < n && sentence[w] == ' ') ++w;
        size_t e = w;
        while (e < n && sentence[e] != ' ' && e - w < sizeof name - 1) ++e;
        std::memcpy(name, sentence + w, e - w);
        name[e - w] = 0;
        msg(o, m::VERB_NOT_FOUND, name);
    }
    // The active list is handed to the next command only.
    if (lists_made() == made) end_active_list();
    flush(o);
    std::free(copy);
    std::free(ws);
    return 0;
}

}  // namespace tcl

// ---- the virtual routines

namespace vr {

namespace {

// The sentence of the command running now (or the last one), for TCLREAD.
tcl::buf g_sentence;
constexpr int kNoProcedure = -1;
// Commands running now (an EXECUTE inside a command's program).
int g_depth;

// Runs the sentence in *cmd; the captured output and the codes go to the two variables when given.
// The sentence of the command that ran this one (a program's EXECUTE) is TCLREAD's again afterwards.
int execute(sdata_t** cmd, bool capture, sdata_t** output, sdata_t** codes) {
    const text t = text_of(cmd);
    tcl::buf outer{};
    tcl::append(&outer, g_sentence.p, g_sentence.n);
    g_sentence.n = 0;
    tcl::append(&g_sentence, t.p, t.n);
    tcl::out o{capture, {}, {}};
    tcl::out* const found = tcl::g_capture;
    if (capture) tcl::g_capture = &o;
    ++g_depth;
    const int r = tcl::run(reinterpret_cast<const char*>(t.p), t.n, &o);
    --g_depth;
    tcl::g_capture = found;
    // Lines are kept ended; the captured output has no line end after its last line.
    size_t n = o.text.n;
    if (n && o.text.p[n - 1] == '\n') --n;
    if (output) store_text(output, o.text.p, n);
    if (codes) store_text(codes, o.codes.p, o.codes.n);
    tcl::release(&o.text);
    tcl::release(&o.codes);
    g_sentence.n = 0;
    tcl::append(&g_sentence, outer.p, outer.n);
    tcl::release(&outer);
    return r < 0 ? r : 0;
}

}  // namespace

int r_tcl(gate::tcl_view v, int, int) { return execute(v.sentence(), false, nullptr, nullptr); }
int r_tcl_result(gate::tcl_result_view v, int, int) {
    return execute(v.sentence(), false, nullptr, v.result());
}
int r_execute(gate::execute_view v, int, int) {
    return execute(v.sentence(), false, nullptr, nullptr);
}
int r_execute_returning(gate::execute_returning_view v, int, int) {
    return execute(v.sentence(), false, nullptr, v.codes());
}
int r_execute_capturing(gate::execute_capturing_view v, int, int) {
    return execute(v.sentence(), true, v.output(), nullptr);
}
int r_execute_both(gate::execute_both_view v, int, int) {
    return execute(v.sentence(), true, v.output(), v.codes());
}

// CHAIN runs its sentence as the program's last act; the program's end is the run time's.
int r_chain(gate::chain_view v, int, int) {
    return execute(v.sentence(), false, nullptr, nullptr);
}

int r_tclread(gate::tclread_view v, int, int) {
    store_text(v.sentence(), g_sentence.p, g_sentence.n);
    return 0;
}

// The command processor runs no procedures, so no program has a procedure's primary input buffer:
// PROCREAD takes its ELSE and leaves its target alone, PROCWRITE has nothing to write to.
int r_procread(gate::procread_view, int, int) { return kNoProcedure; }
int r_procwrite(gate::procwrite_view, int, int) { return kNoProcedure; }

}  // namespace vr

namespace tcl {

void sentence_is(const char* p, size_t n) {
    vr::g_sentence.n = 0;
    append(&vr::g_sentence, p, n);
}

}  // namespace tcl
