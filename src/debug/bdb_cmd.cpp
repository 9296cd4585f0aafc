// The symbolic debugger's command loop: its terminal (through the monitor's debugger output and line
// input, or PRINT while printer output is on), the command lexer, the commands and their messages.
// The loop runs with the level's in-debugger flag set, so that run-time messages are held back and
// programs whose entries are called meanwhile only register their symbols.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "debug/bdb.h"
#include "debug/bdb_local.h"
#include "debug/sdb.h"
#include "interp/interp.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/upcalls.h"
#include "runtime/commands.h"
#include "runtime/cp.h"
#include "runtime/level.h"
#include "runtime/term.h"
#include "runtime/value.h"

namespace bdb {

namespace {

// Runs the conversation at a stop of the program. do_debugger marks the level as being in the
// debugger, shows where it stands and calls do_cmd until a command sets leave. do_cmd reads one
// line, takes off a routine prefix and hands the rest to run_letter, whose commands pull their
// arguments from the line with ddlex. They share the level's state record: the cursor, the last
// token's value and the module being viewed, in which breakpoints and traces are kept. On leaving,
// the step and pass counters are set anew, and a non-zero result ends the program.
constexpr char kCR = 13, kLF = 10, kCtrlN = 14;
// Longest command kept. A buffer given to d_input needs one byte more, for the NUL.
constexpr int kBufMax = 255;
// The break routine's argument that asks for the system debugger: the machine's own routine
// decides whether and how it is entered, as for the break key.
constexpr int64_t kSysDebuggerRequest = 2;
constexpr int kEndProgram = 1, kLogOff = 2;

void* gate_ctx() { return __CPid[level()]; }

// The input line's characters are shown as typed; marks in output become the characters 96 above.
void show_marks(char* p, int n) {
    for (int k = 0; k < n; ++k) {
        // Read as unsigned, since a plain char may be signed and would then never reach 0xFC. 0xFE
        // becomes 0x5E, a caret.
        const unsigned char c = static_cast<unsigned char>(p[k]);
        if (c >= 0xFC) p[k] = char(c - 0xA0);
    }
}

const char* const kHelp[] = {
    "b(var)(op)(cond)     Break on variable",
    "b$(op)(cond)         Break on line",
    "b(var)               Break on variable change",
    "d                    Display breakpoints and trace tables",
    "debug                Enter system debugger",
    "down                 Move down the call stack",
    "c                    display lines when stepping",
    "e{(num)}             Set execution step for step commands",
    "                      if no num, execute all lines",
    "edit                 Edit the source",
    "end                  End programs execution",
    "g                    Continue execution",
    "k{(num)}             Remove breakpoint num",
    "                      if no num, remove all breakpoints",
    "l{(num){-(num)}}     List lines",
    "l*                   List all lines",
    "lp                   Toggle output between terminal & printer",
    "m                    Toggle modal trace",
    "n{(num)}             Execute num breakpoints",
    "                      if no num, stop at first breakpoint",
    nullptr,   // the pause
    "off                  Log off the system",
    "pc                   Close output to spooler",
    "r                    Pop the top of the gosub stack",
    "return               Return from current subroutine",
    "s                    Display the gosub stack",
    "t{(var)}             Set trace on var",
    "                      if no var, toggle trace on & off",
    "u{(var)}             Remove trace on var",
    "                      if no var, remove all traces",
    "up                   Move up the call stack",
    "z (file) (id)        Load program source from file id",
    "?                    Display current routine & line #",
    "?!                   Display call stack",
    "/(var)               Display & edit value of var",
    "/*                   Display all variables",
    "\\(var or int exp)    Display variable or integer expr",
    "#                    Print error # if aborted",
    "[(num),(num)]        Set string display window",
    "(routine):(command)  Apply command to external routine",
    "                       eg: sub1:l100 lists line 100 in sub1",
    "(routine):b          Break on entry to (routine)",
    "(Control-J)          step going into routines",
    "(Control-N)          step going over routines",
};

}  // namespace

// ---- terminal -------------------------------------------------------------------------------

void d_out(const char* text, int n, bool to_terminal) {
    state_t* s = st();
    // The text is copied, so replacing the marks does not touch the caller's bytes.
    sdata_t* b = str_alloc(n, sd::VAR);
    if (n > 0) {
        std::memcpy(b->s, text, size_t(n));
        show_marks(b->s, n);
    }
    if (to_terminal || !s || !s->to_printer) gate::debug_out(gate_ctx(), &b);
    else gate::print_n(gate_ctx(), &b);
    str_free(&b);
}
// The new line comes before the text, so the cursor stays behind it and a later d_print_n, such as
// a command's +, continues the same line.
void d_print(const char* text) {
    d_out("\r\n", 2, false);
    d_out(text, int(std::strlen(text)), false);
}
void d_print_n(const char* text) { d_out(text, int(std::strlen(text)), false); }
void d_crt(const char* text) {
    d_out("\r\n", 2, true);
    d_out(text, int(std::strlen(text)), true);
}
void d_crt_n(const char* text) { d_out(text, int(std::strlen(text)), true); }
// Takes over the caller's reference and releases it after printing; null prints nothing.
void d_print_s(sdata_t* s) {
    if (!s) return;
    d_out(s->s, s->l, false);
    sd_release(s);
}

// Returns the character that ended the line, or -1 with an empty buf when nothing could be read.
// The line arrives with that character last: g and Return give a length of 2, buf holds g and the
// result is 13.
int d_input(char prompt, char* buf) {
    for (;;) {
        sdata_t* line = str_alloc(50, sd::VAR);
        line->l = 0;
        // The debugger's own line read: a hang-up seen meanwhile is not acted on by the read.
        const uint8_t was_in = mon_in_debugger;
        mon_in_debugger = 1;
        const int n = gate::debug_read(gate_ctx(), prompt, &line);
        mon_in_debugger = was_in;
        if (__break) {
            // A break while reading is served, and the line is asked for again.
            str_free(&line);
            _P_do_break();
            continue;
        }
        int len = line ? line->l : 0;
        if (n < 0 || len <= 0) {
            if (line) str_free(&line);
            buf[0] = 0;
            return -1;
        }
        const char end = line->s[len - 1];
        --len;
        if (len > kBufMax) len = kBufMax;
        std::memcpy(buf, line->s, size_t(len));
        buf[len] = 0;
        str_free(&line);
        return static_cast<unsigned char>(end);
    }
}

void err_bad_dcmd() { d_print_n(" cmnd?"); }
void err_bad_dsub() { d_print_n("  subscript out of range"); }
void err_dtbl_full() { d_print_n(" tbl full"); }
void err_dundef() { d_print("  unasgn var"); }
void err_duninit() { d_print("  uninitialized variable"); }
void err_dundef_arr() { d_print_n("  unassigned variable"); }
void err_no_dsource() { d_print_n(" no source"); }
void err_no_dsupport() { d_print_n(" feature not supported in Vrex BASIC debugger"); }
void err_no_sym() { d_print_n(" sym not fnd"); }
void err_stk_empty() { d_print_n(" stk empty"); }
void err_mod_inactive() { d_print_n(" module not active"); }
void err_no_trace_entry() { d_print_n(" not in tbl"); }

// ---- lexer ----------------------------------------------------------------------------------

int peek_char() {
    // Blanks are skipped for good, the character itself is not consumed; 0 means the end of the
    // line.
    state_t* s = st();
    while (*s->cur == ' ') ++s->cur;
    return static_cast<unsigned char>(*s->cur);
}

// Takes the next token at the cursor. Punctuation is returned as its own character, the rest as a
// tok code with the value left in the state: num_r and num_i, str, or ident. A later token of the
// same kind overwrites it, so callers copy what they need first.
int ddlex() {
    state_t* s = st();
    while (*s->cur == ' ') ++s->cur;
    const char c = *s->cur;
    if (!c) return tok::END;
    if (std::isdigit(static_cast<unsigned char>(c))) {
        char* end;
        // A number starts with a digit, so a minus sign is a token of its own. 12.7 leaves 12.7 in
        // num_r and 12 in num_i.
        s->num_r = std::strtod(s->cur, &end);
        s->num_i = int64_t(s->num_r);
        s->cur = end;
        return tok::NUMBER;
    }
    if (c == '"' || c == '\'' || c == '\\') {
        // A literal ends at the same character that opened it, with no way to escape it inside.
        // Without an end the cursor goes to the end of the line, so the remains are not read as
        // tokens.
        const char* close = std::strchr(s->cur + 1, c);
        if (!close) {
            s->cur += std::strlen(s->cur);
            return tok::BAD;
        }
        const size_t n = size_t(close - s->cur - 1) < sizeof s->str - 1 ? size_t(close - s->cur - 1) : sizeof s->str - 1;
        std::memcpy(s->str, s->cur + 1, n);
        s->str[n] = 0;
        s->cur = close + 1;
        return tok::STRING;
    }
    const bool star = c == '*';
    // A star directly before a letter or digit may begin a name. If the viewed module has no such
    // symbol, only the star is taken and STAR returned; a star standing alone comes out below as
    // the plain character.
    if (std::isalpha(static_cast<unsigned char>(c)) || (star && std::isalnum(static_cast<unsigned char>(s->cur[1])))) {
        const char* p = s->cur + 1;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '$' || *p == '.' || *p == '_') ++p;
        const size_t n = size_t(p - s->cur) < sizeof s->ident_name - 1 ? size_t(p - s->cur) : sizeof s->ident_name - 1;
        std::memcpy(s->ident_name, s->cur, n);
        s->ident_name[n] = 0;
        // An unknown name is still returned as IDENT, so ident has to be tested for kNoSym.
        s->ident = s->view ? get_ident(s->view, s->ident_name) : kNoSym;
        if (star && s->ident == kNoSym) {
            ++s->cur;
            return tok::STAR;
        }
        s->cur = p;
        return tok::IDENT;
    }
    ++s->cur;
    if (std::strchr("!#()*+,-/<=>]^~$", c)) return c;
    return tok::BAD;
}

// ---- the command loop -----------------------------------------------------------------------

namespace {

level_state_t* ls() { return __structure[level()]; }

bool at_end() { return peek_char() == 0; }

// Lists the current line of the running program.
void list_current() {
    state_t* s = st();
    if (s->exec) list_lines(s->exec, s->line_descr.i, s->line_descr.i);
}

void do_help() {
    d_print("");
    d_print("VrexBASIC - Symbolic Debugger");
    d_print("-----------------------------------------------------------");
    for (const char* h : kHelp) {
        if (h) {
            d_print(h);
            continue;
        }
        d_print("(Press Return)");
        char b[kBufMax + 1];
        if (d_input(':', b) < 0) return;
    }
}

// A free entry of a table (entries 1..*n); the table grows by one when all are used.
template <class T>
int free_entry(T** table, int* n) {
    // Entry 0 is not used, so n entries take n + 1 places. With 3 all in use, 5 places are
    // allocated, 4 copied and 4 returned as the new index. Growing frees the old table, so
    // pointers into it obtained before the call are no longer valid.
    for (int k = 1; k <= *n; ++k)
        if (!(*table)[k].used) return k;
    T* grown = static_cast<T*>(_P_mem_calloc(sizeof(T) * size_t(*n + 2)));
    std::memcpy(grown, *table, sizeof(T) * size_t(*n + 1));
    _P_mem_free(*table);
    *table = grown;
    return ++*n;
}

void clear_break(brk_t* b) {
    d_release(&b->value);
    std::memset(b, 0, sizeof *b);
}

bool is_op(int t) { return t == '=' || t == '<' || t == '>' || t == '#' || t == '~'; }

// b$ op n: a line breakpoint.
void break_line(info_t* in) {
    state_t* s = st();
    const int op = ddlex();
    // Tokens are read left to right by the || chain: b$=120 gives the operator, then 120, then
    // nothing more.
    if (!is_op(op) || ddlex() != tok::NUMBER || s->num_i <= 0 || !at_end()) return err_bad_dcmd();
    const int k = free_entry(&in->breaks, &in->nbreak);
    brk_t* b = &in->breaks[k];
    b->used = 1;
    b->var = kLineVar;
    b->row = b->col = kNoSub;
    b->op = char(op);
    b->value.f = df::V_INT;
    b->value.i = s->num_i;
    b->var2 = kNoSym;
    in->has_breaks = 1;
    // Breakpoints are tested in the per-line hook, so line checks must be running.
    _debug_on();
    d_print_n(" +");
}

// b var [op value]: a variable breakpoint.
void break_variable(info_t* in, int t) {
    state_t* s = st();
    int row, col;
    const int sym = do_var(t, &row, &col, false, true);
    if (sym == kNoSym) return;
    // Filled apart from the table, so a command that turns out to be malformed leaves the table as
    // it was.
    brk_t nb{};
    nb.used = 1;
    nb.var = sym;
    nb.row = row;
    nb.col = col;
    nb.var2 = kNoSym;
    int op = ddlex();
    if (op == tok::END) op = '~';
    else if (!is_op(op)) return err_bad_dcmd();
    nb.op = char(op);
    if (op == '~') {
        if (!at_end() && ddlex() != tok::END) return err_bad_dcmd();
        // The present value is kept for later comparison; a variable without one is marked by type
        // 0.
        if (!value_of(in, sym, row, col, &nb.value)) nb.value.f = 0;
    } else {
        const int v = ddlex();
        if (v == tok::NUMBER) {
            nb.value.f = df::V_FLT;
            nb.value.r = s->num_r;
        } else if (v == tok::STRING) {
            nb.value.f = df::V_STR;
            nb.value.p = _cs_(s->str);
            nb.value.p->f = sd::VAR;
        } else if (v == tok::IDENT && s->ident != kNoSym) {
            // The right side is another variable, so its symbol and subscripts are stored in place
            // of a value.
            nb.var2 = do_var(v, &nb.row2, &nb.col2, false, true);
            if (nb.var2 == kNoSym) return;
        } else {
            return err_bad_dcmd();
        }
        if (!at_end()) {
            // A string literal already belongs to nb here and would be lost without the release.
            d_release(&nb.value);
            return err_bad_dcmd();
        }
    }
    const int k = free_entry(&in->breaks, &in->nbreak);
    // The plain copy hands the value over to the table, so nb must not release it afterwards.
    in->breaks[k] = nb;
    in->has_breaks = 1;
    _debug_on();
    d_print_n(" +");
}

void cmd_break() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    const int t = ddlex();
    if (t == '$') return break_line(in);
    if (t == tok::IDENT) return break_variable(in, t);
    err_bad_dcmd();
}

void cmd_kill_break() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    const int t = ddlex();
    int64_t n = t == tok::NUMBER ? s->num_i : 0;
    if (t != tok::END && t != tok::NUMBER) return err_bad_dcmd();
    if (n <= 0 || n > in->nbreak) {
        for (int k = 1; k <= in->nbreak; ++k) clear_break(&in->breaks[k]);
    } else {
        clear_break(&in->breaks[n]);
    }
    // Entries are wiped in place and not moved up, so the remaining breakpoints keep the numbers
    // that d shows.
    recount_breaks(in);
    d_print_n(" -");
}

void cmd_tables() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    char b[32];
    for (int k = 1; k <= in->ntrace; ++k) {
        if (!in->traces[k].used) continue;
        std::snprintf(b, sizeof b, "T%d %s", k, in->traces[k].dump ? "!" : "");
        d_print(b);
        disp_trace(in, &in->traces[k]);
    }
    for (int k = 1; k <= in->nbreak; ++k) {
        if (!in->breaks[k].used) continue;
        std::snprintf(b, sizeof b, "B%d ", k);
        d_print(b);
        disp_break(in, &in->breaks[k]);
    }
}

// t, t [!]var: toggle the trace values, or trace a variable.
void cmd_trace() {
    state_t* s = st();
    info_t* in = s->view;
    int t = ddlex();
    if (t == tok::END) {
        s->trace_on = !s->trace_on;
        d_print_n(s->trace_on ? " on" : " off");
        return;
    }
    if (!in) return err_mod_inactive();
    const int dump = t == '!';
    if (dump) t = ddlex();
    int row, col;
    const int sym = do_var(t, &row, &col, true, true);
    if (sym == kNoSym) return;
    int k = 1;
    for (; k <= in->ntrace; ++k) {
        // The same variable with the same subscripts uses its old entry again: t !x after t x only
        // turns the dump mark on.
        const trc_t& e = in->traces[k];
        if (e.used && e.var == sym && e.row == row && e.col == col) break;
    }
    if (k > in->ntrace) k = free_entry(&in->traces, &in->ntrace);
    in->traces[k] = trc_t{1, sym, row, col, dump};
    d_print_n(" +");
}

void cmd_untrace() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    int row, col;
    const int sym = do_var(ddlex(), &row, &col, true, true);
    if (sym == kNoSym) return;
    for (int k = 1; k <= in->ntrace; ++k) {
        trc_t& e = in->traces[k];
        if (e.used && e.var == sym && e.row == row && e.col == col) {
            e = trc_t{};
            d_print_n(" -");
            return;
        }
    }
    err_no_trace_entry();
}

void cmd_exec_step() {
    state_t* s = st();
    const int t = ddlex();
    if (t == '-' && ddlex() != tok::NUMBER) return err_bad_dcmd();
    if (t != tok::END && t != tok::NUMBER && t != '-') return err_bad_dcmd();
    // e alone and e0 both give 0 and so turn stepping off with -1. e-5 counts as 5, the minus
    // being read as a token before the number.
    const int64_t n = t == tok::END ? 0 : (s->num_i < 0 ? -s->num_i : s->num_i);
    if (n > 0) {
        s->exec_step = n;
        _debug_on();
    } else {
        s->exec_step = -1;
    }
}

// n [n]: breakpoint hits to pass. Without a number the next hit stops (0), as the help says.
void cmd_pass() {
    state_t* s = st();
    int t = ddlex();
    if (t == '-') t = ddlex();
    if (t == tok::END) {
        s->break_pass = 0;
        return;
    }
    if (t != tok::NUMBER) return err_bad_dcmd();
    s->break_pass = s->num_i < 0 ? -s->num_i : s->num_i;
}

void cmd_display_mode(bool every) {
    state_t* s = st();
    // Either form switches off a mode that is on: c after c! gives off, not mode 1.
    if (s->display_mode) {
        s->display_mode = 0;
        d_print_n(" off");
        return;
    }
    s->display_mode = every ? 2 : 1;
    d_print_n(" on!");
    if (every) list_current();
}

void cmd_modal() {
    level_state_t* l = ls();
    if (!l) return;
    l->dbg_display = l->dbg_display ? 0 : modal::ON;
    d_print_n(l->dbg_display ? " on!" : " off");
    if (l->dbg_display) _debug_on();
}

// s, s!: the viewed program's GOSUB stack, newest first.
void cmd_gosub_stack(bool list) {
    state_t* s = st();
    info_t* in = s->view;
    if (!in || !in->cs || !in->cs->ictx) return err_mod_inactive();
    interp_ctx_t* c = in->cs->ictx;
    // _P_get_line takes its position from the context, so each return address is put into pc in
    // turn. The three fields are put back afterwards, or the program would resume at a wrong
    // place.
    uint16_t* saved_pc = c->pc;
    uint16_t* saved_from = c->step_from;
    uint16_t* saved_to = c->step_to;
    // Starts at the newest entry and stops at a zero one, or before the block's first cell.
    for (int64_t* p = c->gosub_top - 1; p > c->gosub_block; --p) {
        if (!*p) break;
        c->pc = reinterpret_cast<uint16_t*>(*p);
        const int line = _P_get_line(in->cs);
        char b[32];
        std::snprintf(b, sizeof b, " %d", line);
        if (list) list_lines(in, line, line);
        else d_print_n(b);
    }
    c->pc = saved_pc;
    c->step_from = saved_from;
    c->step_to = saved_to;
}

void cmd_pop_gosub() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in || !in->cs || !in->cs->ictx) return err_mod_inactive();
    interp_ctx_t* c = in->cs->ictx;
    // The two lowest cells stay: with the top at cell 3 one pop is allowed, with 2 none.
    if (c->gosub_top <= reinterpret_cast<int64_t*>(c->gosub_block) + 2) return err_stk_empty();
    --c->gosub_top;
}

// up / down the call stack.
void cmd_move(bool up) {
    state_t* s = st();
    info_t* in = s->view;
    if (!in || !in->cs) return err_mod_inactive();
    call_stack_t* to = nullptr;
    if (up) {
        to = in->cs->caller;
    } else {
        // Entries are linked only towards their callers, so moving down means searching from the
        // newest entry for the one whose caller is being viewed.
        for (call_stack_t* cs = __call_stack[level()]; cs; cs = cs->caller)
            if (cs->caller == in->cs) to = cs;
    }
    if (!to || !to->ictx) return err_mod_inactive();
    s->view = get_info(to);
    d_release(&s->line_descr);
    s->line_descr.f = df::V_INT;
    s->line_descr.i = _P_get_line(to);
}

void cmd_window() {
    state_t* s = st();
    int t = ddlex();
    if (t == tok::END) {
        s->win_start = 1;
        s->win_len = 999999;
        return;
    }
    // All parts are checked before either setting changes. [5,10 works with or without the closing
    // bracket, and a zero in either place is refused.
    if (t != tok::NUMBER || s->num_i == 0) return err_bad_dcmd();
    const int64_t a = s->num_i;
    if (ddlex() != ',' || ddlex() != tok::NUMBER || s->num_i == 0) return err_bad_dcmd();
    const int64_t b = s->num_i;
    t = ddlex();
    if (t != ']' && t != tok::END) return err_bad_dcmd();
    s->win_start = a;
    s->win_len = b;
}

void cmd_tcl(const char* text) {
    _P_tcl(_cs_(text));
}

void cmd_error_number() {
    char b[32];
    std::snprintf(b, sizeof b, " %lld", static_cast<long long>(st()->err_num));
    d_print_n(b);
}

// A word command: true when the line starts with it (letters compared without case) and nothing
// but blanks follow it when it must stand alone.
bool word(const char* line, const char* w, bool alone) {
    // w has to be given in lower case, as only the line's letters are converted. A line shorter
    // than w fails at its NUL.
    const size_t n = std::strlen(w);
    for (size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(line[k])) != w[k]) return false;
    if (!alone) return true;
    for (const char* p = line + n; *p; ++p)
        if (*p != ' ') return false;
    return true;
}

// routine:command: the routine becomes the view; the command after the colon runs against it.
int split_routine(char* line, char** rest) {
    char* colon = nullptr;
    for (char* p = line; *p; ++p) {
        // A quote before any colon ends the search, so a colon within a literal is not taken for a
        // routine name's end.
        if (*p == '"' || *p == '\'' || *p == '\\') break;
        if (*p == ':') {
            colon = p;
            break;
        }
    }
    if (!colon || colon == line) return 0;
    *colon = 0;
    state_t* s = st();
    // By now the line is cut at the colon: sub1:l100 looks up sub1 and leaves l100 as the rest.
    // The new view remains after the command.
    info_t* in = get_module(line);
    if (!in) return -1;
    s->view = in;
    d_release(&s->line_descr);
    s->line_descr.f = df::V_INT;
    s->line_descr.i = _P_get_line(__call_stack[level()]);
    // Being inactive is reported but does not stop the command; breakpoints can thus be set before
    // the routine runs.
    if (!in->cs) err_mod_inactive();
    *rest = colon + 1;
    return 1;
}

// Commands that resume or end: the loop is left.
int leave_with(int r) {
    // The result is what do_debugger returns: 0 resumes the program, anything else wraps it up.
    st()->leave = 1;
    return r;
}

int run_letter(char* cmd, int line) {
    state_t* s = st();
    // Arguments begin after the letter. Whole words are tried before the single letter, since end
    // and edit would otherwise be read as e with an argument.
    s->cur = cmd + 1;
    const char c = char(std::toupper(static_cast<unsigned char>(cmd[0])));
    switch (c) {
    case 'B': cmd_break(); return 0;
    case 'C': cmd_display_mode(cmd[1] == '!'); return 0;
    case 'D':
        if (word(cmd, "debug", true)) {
            gate::break_routine(gate_ctx(), kSysDebuggerRequest);
            return 0;
        }
        if (word(cmd, "down", true)) {
            cmd_move(false);
            return 0;
        }
        if (cmd[1]) break;
        cmd_tables();
        return 0;
    case 'E':
        if (word(cmd, "edit", true)) {
            cmd_edit();
            return 0;
        }
        if (word(cmd, "end", true)) return leave_with(kEndProgram);
        cmd_exec_step();
        return 0;
    case 'G':
        if (!at_end()) {
            err_no_dsupport();
            return 0;
        }
        if (s->display_mode == 1) list_current();
        return leave_with(0);
    case 'H': do_help(); return 0;
    case 'K': cmd_kill_break(); return 0;
    case 'L':
        if (std::tolower(static_cast<unsigned char>(cmd[1])) == 'p' && !cmd[2]) {
            s->to_printer = !s->to_printer;
            // Printed with d_crt_n so that the answer reaches the terminal even when output has
            // just gone to the printer.
            d_crt_n(s->to_printer ? " on" : " off");
            _P_printer(s->to_printer ? 1 : 0);
            return 0;
        }
        do_list();
        return 0;
    case 'M':
        if (cmd[1]) break;
        cmd_modal();
        return 0;
    case 'N': cmd_pass(); return 0;
    case 'O':
        if (!word(cmd, "off", true)) break;
        // The session's log-off, as the run time asks for it: the machine ends the session and
        // does not come back here.
        gate::disconnect_logoff(gate_ctx());
        return leave_with(kLogOff);
    case 'P':
        if (std::tolower(static_cast<unsigned char>(cmd[1])) == 'c' && !cmd[2]) {
            d_print("");
            _P_printer(-1);
            return 0;
        }
        if (cmd[1] != ' ') break;
        print_exp(ddlex());
        return 0;
    case 'R':
        if (word(cmd, "return", true)) {
            call_stack_t* cs = __call_stack[level()];
            // A main program has no caller to stop in, so it simply runs on without stepping.
            if (cs && cs->caller) s->return_target = cs->caller;
            else s->exec_step = -1;
            return leave_with(0);
        }
        if (cmd[1]) break;
        cmd_pop_gosub();
        return 0;
    case 'S':
        if (cmd[1] && !(cmd[1] == '!' && !cmd[2])) break;
        cmd_gosub_stack(cmd[1] == '!');
        return 0;
    case 'T': cmd_trace(); return 0;
    case 'U':
        if (word(cmd, "up", true)) {
            cmd_move(true);
            return 0;
        }
        cmd_untrace();
        return 0;
    case 'Z': do_z(); return 0;
    case '?':
    case '$': do_where(cmd[1] == '!'); return 0;
    case '/': do_show_var(true); return 0;
    case '\\':
        do_show_var(false);
        return 0;
    case '#': cmd_error_number(); return 0;
    case '[': cmd_window(); return 0;
    }
    (void)line;
    err_bad_dcmd();
    return 0;
}

}  // namespace

int do_cmd(int line) {
    state_t* s = st();
    d_print("");
    const int end = d_input('*', s->line);
    s->term = char(end);
    if (end < 0) return leave_with(kEndProgram);   // the terminal is gone: nobody can resume it
    char* cmd = s->line;
    while (*cmd == ' ') ++cmd;
    if (!*cmd) {
        if (end == kCR) return 0;
        if (end == kLF || end == kCtrlN) {
            // Control-N steps over routines: only lines of the present call-stack entry count from
            // here on. Control-J sets no such limit.
            if (end == kCtrlN && s->exec_step > 0) s->step_only_in = __call_stack[level()];
            if (s->display_mode == 1) list_current();
            return leave_with(0);
        }
        return 0;
    }
    // Checked before split_routine, which would otherwise look for a routine in a host command
    // containing a colon.
    if (*cmd == '>' || *cmd == ':') {
        cmd_tcl(cmd + 1);
        return 0;
    }
    char* rest = nullptr;
    const int routine = split_routine(cmd, &rest);
    if (routine < 0) return 0;
    if (routine > 0) {
        cmd = rest;
        while (*cmd == ' ') ++cmd;
        if (!*cmd) return 0;
        if ((cmd[0] == 'b' || cmd[0] == 'B') && !cmd[1]) std::strcpy(cmd, "b$<2");
    }
    return run_letter(cmd, line);
}

int do_debugger(int line) {
    state_t* s = st();
    level_state_t* l = __structure[level()];
    _CP_set_interrupt(0);
    if (l && !l->debugging_on) _debug_on();
    if (l) l->dbg_eval = 1;
    s->leave = 0;
    if (s->reason != why::BREAKPOINT) {
        disp_trace_values();
        if (s->display_mode != 2) display(line);
    }
    if (s->display_mode == 2) list_current();
    int r = 0;
    while (!s->leave) r = do_cmd(line);
    // The commands change only exec_step and break_pass; the running counters restart from them at
    // each exit, so e3 gives three steps every time.
    s->steps_left = s->exec_step;
    s->passes_left = s->break_pass;
    // Fetched again, as the commands may have run other programs since the first read.
    l = __structure[level()];
    if (l) l->dbg_eval = 0;
    update_breaks(s->view);
    // A break typed during the conversation would otherwise stop the program again at once.
    __break = 0;
    d_print("");
    if (r) _P_wrapup(-2, 1);
    s->reason = why::NONE;
    // Stepping, a return target, the modal trace and breakpoints each need the line checks; they
    // are dropped only when none is set. A missing level record also leaves them on.
    if (s->exec_step == -1 && !s->return_target && l && l->dbg_display == 0 && !any_breaks(s)) _debug_off();
    _CP_reset_env();
    return r;
}

}  // namespace bdb
