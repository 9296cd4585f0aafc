// The symbolic debugger's variables and reports: a source name becomes a descriptor (locals, COMMON,
// named COMMON, arguments, array elements, dynamic-array positions), small numeric expressions, the
// display and editing of values, the source listing from the program's source item, where the
// program stands with the object module's verification, and the descriptor dumps.
//
// Symbol names are read from the viewed module's own header, so a module shown while another runs
// names its own variables. A module record whose program is no longer on the level's call stack
// shows its variables as uninitialised instead of reading a frame that was given back.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "debug/bdb_local.h"
#include "interp/interp.h"
#include "monitor/gate/gate.h"
#include "monitor/gate/gate_codes.h"
#include "q4/file_ref.h"
#include "runtime/dynarray.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "runtime/mathfn.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

namespace bdb {

namespace {

// Both of these are told apart by address, even after array_of has cast them to an array entry, so
// a lookup result is compared with them before it is read as an array. They are shared by all
// unresolved references, which is why edit_var refuses to store into them: a value written here
// would show up under other names.
descr_t g_uninit{};   // a variable without storage
descr_t g_bad{};      // a reference that does not resolve
constexpr int64_t kAllLines = 999999;
constexpr int kNameMax = 63;

const vobj_sym_t* raw_syms(const objhdr_t* h) {
    return reinterpret_cast<const vobj_sym_t*>(reinterpret_cast<const char*>(h) + h->sym_off);
}

// The symbol record k: the activation's rescaled copy while it runs, else the module's own.
const vobj_sym_t* rec(info_t* in, int k) { return in->syms ? &in->syms[k] : &raw_syms(in->hdr)[k]; }

// The module record's program is still on the level's call stack.
bool live(info_t* in) {
    // The record's frame pointer may be stale, so it is only compared with the frames on the
    // current chain and not followed until a match is found. Without syms the record has no
    // activation, and the walk is skipped.
    if (!in || !in->cs || !in->syms) return false;
    for (call_stack_t* cs = __call_stack[level()]; cs; cs = cs->caller)
        if (cs == in->cs) return true;
    return false;
}

// For an array the storage found by get_base_add holds an array entry instead of a descriptor. The
// result can also be g_uninit or g_bad in disguise, so callers compare it with those before using
// rows, cols or elems.
arr_entry_t* array_of(info_t* in, int sym) { return reinterpret_cast<arr_entry_t*>(get_base_add(in, sym)); }

// The whole text has to be consumed, so "12" and "-3.5" pass while "12A" and a lone "-" do not.
// The test of the first character also turns away leading blanks and words that strtod itself
// would accept.
bool is_number(const char* t, double* v) {
    if (!*t) return false;
    char* end;
    *v = std::strtod(t, &end);
    return *end == 0 && (std::isdigit(static_cast<unsigned char>(*t)) || *t == '-' || *t == '+' || *t == '.');
}

// A value with none of these types counts as 0, and so does a string that does not start with a
// number.
double num_of(descr_t* d) {
    if (d->f & df::FLT) return d->r;
    if (d->f & df::INT) return double(d->i);
    if ((d->f & df::STR) && d->p) {
        char b[64];
        // The string carries a length, so up to 63 bytes are copied and terminated for strtod. A
        // longer string is converted from its first 63 bytes.
        const int n = d->p->l < 63 ? d->p->l : 63;
        std::memcpy(b, d->p->s, size_t(n));
        b[n] = 0;
        return std::strtod(b, nullptr);
    }
    return 0;
}

// The old value is released before the type changes; once the flags say floating, a string held
// here could no longer be found and freed.
void set_real(descr_t* d, double v) {
    d_release(d);
    d->f = df::V_FLT;
    d->r = v;
}

// Subscripts checked against the array (or the scalar); false with the message when they do not fit.
bool check_bounds(info_t* in, int sym, int* row, int* col, bool check) {
    // The line variable "$" has no symbol record, so it leaves before is_array and any subscripts
    // typed with it are dropped.
    if (sym == kLineVar) {
        *row = *col = kWhole;
        return true;
    }
    int rows = 1, cols = 1;
    const bool arr = is_array(in, sym);
    if (arr) {
        arr_entry_t* a = array_of(in, sym);
        // An array without storage gets zero rows and columns, so real subscripts are refused
        // below instead of being measured against a placeholder.
        if (a == reinterpret_cast<arr_entry_t*>(&g_uninit) || a == reinterpret_cast<arr_entry_t*>(&g_bad)) {
            rows = cols = 0;
        } else {
            rows = a->rows;
            cols = a->cols;
        }
    }
    bool ok;
    // A bare name becomes 0,0, which for an array stands for all its elements. With check set, a
    // bare array name has to pass the subscript tests below instead.
    if (*row == kNoSub && *col == kNoSub && (!check || !arr)) {
        *row = *col = 0;
        ok = true;
    } else if (rows >= 2 && cols >= 2) {
        ok = *row >= 1 && *row <= rows && *col >= 1 && *col <= cols;
    } else if (rows >= 2) {
        // A one-column array takes one subscript: with 5 rows, (3) is accepted, while (6) and
        // (3,1) are refused with the message.
        ok = *row >= 1 && *row <= rows && *col <= 0;
        if (ok) *col = 0;
    } else {
        ok = *row <= 0 && *col <= 0;
        if (ok) *row = *col = 0;
    }
    if (!ok) {
        err_bad_dsub();
        return false;
    }
    // A scalar leaves as kWhole, while a whole array stays at 0,0.
    if (!arr && *row == 0 && *col == 0) *row = *col = kWhole;
    return true;
}

// Finds an element by its row and column, both counted from 1. A missing array yields g_uninit,
// and a position outside the array, or an array whose elements are not allocated, yields g_bad.
descr_t* get_add(info_t* in, int sym, int row, int col) {
    arr_entry_t* a = array_of(in, sym);
    if (reinterpret_cast<descr_t*>(a) == &g_uninit || reinterpret_cast<descr_t*>(a) == &g_bad) return &g_uninit;
    if (row < 1 || row > a->rows || col > a->cols || !a->elems) return &g_bad;
    // Elements lie row by row. With 3 columns, (2,3) gives 3 * 1 + 2 = 5, the sixth element;
    // without a column the first element of the row is taken. The product is formed in 64 bits so
    // that large dimensions do not overflow an int.
    const int64_t k = int64_t(a->cols) * (row - 1) + (col > 0 ? col - 1 : 0);
    return &a->elems[k];
}

// The descriptor a reference names: an element, or the variable itself.
descr_t* target_of(info_t* in, int sym, int row, int col) {
    if (sym != kLineVar && is_array(in, sym)) return get_add(in, sym, row, col);
    return get_base_add(in, sym);
}

void print_value_text(descr_t* d, int row, int col, bool scalar) {
    state_t* s = st();
    sdata_t* t = text_of_value(d);
    if (scalar && row > 0) {
        // A selected dynamic-array position is shown in full; the display window applies to whole
        // values and array elements.
        sdata_t* e = _P_extract_(t, row, col > 0 ? col : 0, 0);
        d_print_s(e);
        return;
    }
    // The window start counts from 1 and both ends are cut to the text. With start 3 and length 4,
    // "ABCDEFGHIJ" shows "CDEF", and "ABCDE" shows "CDE". A start past the end leaves nothing to
    // show.
    int64_t from = s->win_start - 1, n = s->win_len;
    if (from < 0) from = 0;
    if (from > t->l) from = t->l;
    if (n > t->l - from) n = t->l - from;
    d_out(t->s + from, int(n), false);
    sd_release(t);
}

// Expressions: term and factor with one token of look-ahead in *t.
bool get_factor(int* t, descr_t* out);
// The three functions share one protocol: on entry *t is the first token not yet used, and on
// success it is the first token after what was parsed. On failure out may already hold a value, so
// the caller still releases it.
bool get_term(int* t, descr_t* out);
bool expr(int* t, descr_t* out);

// A factor is a variable reference, a number or a parenthesised expression. Anything else gets the
// bad-command message here, so the callers pass the failure on without a message of their own.
bool get_factor(int* t, descr_t* out) {
    state_t* s = st();
    if (*t == tok::IDENT || *t == '$') {
        int row, col;
        const int sym = do_var(*t, &row, &col, false, false);
        if (sym == kNoSym) return false;
        // A reference that gives no value, such as an array named without subscripts, does not
        // stop the expression; it becomes an untyped descriptor, which num_of reads as 0.
        if (!value_of(s->view, sym, row, col, out)) out->f = 0;
        *t = ddlex();
        return true;
    }
    if (*t == tok::NUMBER) {
        set_real(out, s->num_r);
        *t = ddlex();
        return true;
    }
    if (*t == '(') {
        *t = ddlex();
        if (!expr(t, out)) return false;
        *t = ddlex();   // the closing parenthesis
        return true;
    }
    err_bad_dcmd();
    return false;
}

// The right operand of "/", "*" and "^" is the whole following term.
bool get_term(int* t, descr_t* out) {
    // A single factor is passed through unconverted, so a lone string variable keeps its text; the
    // conversion to a number happens once an operator follows.
    if (!get_factor(t, out)) return false;
    const int op = *t;
    if (op != '/' && op != '*' && op != '^') return true;
    *t = ddlex();
    descr_t right{};
    // The recursion groups from the right and gives the three operators equal rank: 8/4/2 is
    // 8/(4/2) = 4, and 2^3*2 is 2^6 = 64.
    if (!get_term(t, &right)) {
        d_release(&right);
        return false;
    }
    const double a = num_of(out), b = num_of(&right);
    d_release(&right);
    // A division by zero yields 0 instead of an infinity.
    set_real(out, op == '*' ? a * b : op == '^' ? _P_pwr_(a, b) : (b == 0 ? 0 : a / b));
    return true;
}

bool expr(int* t, descr_t* out) {
    if (!get_term(t, out)) return false;
    // The loop groups sums from the left, so 9-3-2 gives 4, unlike the operators in get_term.
    while (*t == '+' || *t == '-') {
        const int op = *t;
        *t = ddlex();
        descr_t right{};
        if (!get_term(t, &right)) {
            d_release(&right);
            return false;
        }
        const double a = num_of(out), b = num_of(&right);
        d_release(&right);
        set_real(out, op == '+' ? a + b : a - b);
    }
    return true;
}

// A string a variable of the debugger owns: a TMP block taken over, any other copied. An empty one is
// the run time's static null string, which stays static (a copy of nothing is that string again, and
// retagging it as owned would have it freed).
sdata_t* owned_copy(sdata_t* e) {
    // The static test comes first, because the later retagging as VAR must not touch the shared
    // null string.
    if (e->l == 0 && (e->f & sd::STATIC)) return e;
    if (e->f != sd::TMP) e = _copy_sdata(e);
    if (!(e->f & sd::STATIC)) e->f = sd::VAR;
    return e;
}

}  // namespace

// The source item of a module: file (the first word of name1) and item name2.
sdata_t* read_source(const char* file, const char* item) {
    // The file is opened for this one read and closed before the result is examined. The caller
    // owns the returned text. Null means that the file could not be opened, the read failed or it
    // delivered no text.
    file_ref fr{};
    if (!_P_open(&fr, _str_null, _cs_(file), 0)) return nullptr;
    sdata_t* text = nullptr;
    int64_t found = 0;
    const int ok = _P_read(gate::READ, &text, &fr, _cs_(item), &found);
    _P_close(&fr);
    if (!ok) {
        if (text) str_free(&text);
        return nullptr;
    }
    // The block outlives this call, as it is kept in the module record, so a temporary or static
    // one is first turned into something the record can hold and later free.
    if (text && (text->f == sd::TMP || (text->f & sd::STATIC))) text = owned_copy(text);
    return text;
}

void first_word(const char* name1, char* out, size_t n) {
    std::snprintf(out, n, "%s", name1);
    if (char* sp = std::strchr(out, ' ')) *sp = 0;
}

namespace {

// Takes over text and frees the source held before, so the caller must not release text
// afterwards. Lines are separated by attribute marks, hence the count is marks plus one: two marks
// make 3 lines, and an empty item counts as one.
void set_source(info_t* in, sdata_t* text) {
    if (in->source) str_free(&in->source);
    in->source = text;
    in->src_lines = 1;
    for (int k = 0; k < text->l; ++k)
        if (static_cast<unsigned char>(text->s[k]) == mk::AM) ++in->src_lines;
}

int line_of(info_t* in) {
    state_t* s = st();
    // The program being executed has its line in line_descr, set by the line hook. A record
    // without a frame falls back to the same number, as there is no frame to ask.
    if (in == s->exec || !in->cs) return int(s->line_descr.i);
    return _P_get_line(in->cs);
}

void hex8(char* b, size_t n, uint64_t v) { std::snprintf(b, n, "%08llX", static_cast<unsigned long long>(v)); }

void ds(const sdata_t* p);

}  // namespace

// ---- symbols --------------------------------------------------------------------------------

int sym_count(info_t* in) {
    // The count ends at the first record with zero flags, and at the latest before the last of the
    // nsyms records, which is never counted.
    if (!in || !in->hdr) return 0;
    int n = 0;
    while (n < in->hdr->nsyms - 1 && rec(in, n)->flags) ++n;
    return n;
}

const char* sym_name(info_t* in, int sym) {
    if (sym == kLineVar) return "$";
    if (!in || !in->hdr || sym < 0) return "";
    const objhdr_t* h = in->hdr;
    // The names follow the symbol table directly: 12 bytes for each of the nsyms records, then the
    // text that a record's name offset points into. With 10 records the names start 120 bytes
    // after sym_off.
    return reinterpret_cast<const char*>(h) + h->sym_off + 12 * int64_t(h->nsyms) + rec(in, sym)->name;
}

// Looks the name up with the case rule the module was given in its options. When case is ignored
// and two names differ only by case, the first in symbol order is found.
int get_ident(info_t* in, const char* name) {
    const int n = sym_count(in);
    const bool exact = (in->options & opt::EXACT_NAMES) != 0;
    for (int k = 0; k < n; ++k) {
        const char* s = sym_name(in, k);
        if (exact ? std::strcmp(s, name) == 0 : strcasecmp(s, name) == 0) return k;
    }
    return kNoSym;
}

bool is_array(info_t* in, int sym) { return sym >= 0 && in && in->hdr && (rec(in, sym)->flags & vobj_sym::DIM); }

// Finds the storage behind a symbol from its flags. It returns a placeholder instead of null, so
// callers can read the flags at once; for an array the address is really that of an array entry,
// to be fetched through array_of.
descr_t* get_base_add(info_t* in, int sym) {
    if (sym == kLineVar) return &st()->line_descr;
    if (!live(in)) return &g_uninit;
    call_stack_t* cs = in->cs;
    const vobj_sym_t* r = rec(in, sym);
    const uint32_t f = r->flags;
    // The order of the tests matters: an array that is not an argument has its entry in the
    // program's frame whatever other flags it carries, so it must be caught before the COMMON
    // tests. Offsets are in bytes, hence the char pointers.
    if ((f & vobj_sym::LOCAL) || ((f & vobj_sym::DIM) && !(f & vobj_sym::ARG)))
        return reinterpret_cast<descr_t*>(reinterpret_cast<char*>(cs->locals) + r->offset);
    if (f & vobj_sym::ARG) {
        // The low bits of the flags give the argument's slot, and for a named COMMON further down
        // the block's number. A slot can be empty, which counts as a variable without storage.
        descr_t* d = cs->args ? cs->args[f & kSymArgNumber] : nullptr;
        return d ? d : &g_uninit;
    }
    if (f & vobj_sym::COMMON) {
        descr_t* c = __common[level()];
        return c ? reinterpret_cast<descr_t*>(reinterpret_cast<char*>(c) + r->offset) : &g_uninit;
    }
    if (f & kSymNamedCommon) {
        descr_t** blocks = static_cast<descr_t**>(cs->ncom_bases);
        descr_t* b = blocks ? blocks[f & kSymArgNumber] : nullptr;
        return b ? reinterpret_cast<descr_t*>(reinterpret_cast<char*>(b) + r->offset) : &g_uninit;
    }
    return &g_bad;
}

namespace {

// "(" or "<", one or two integer expressions and the closing character; *col keeps its value when
// only one is given. False (with the message) for anything else.
bool subscripts(char close, int* row, int* col) {
    // This first call consumes the opening bracket that do_var only peeked at. For "(2,3)"
    // get_int_exp reads the 2, meets the comma and steps back, so the next token read here is the
    // comma again; the closing bracket is reached in the same way.
    ddlex();
    bool ok = true;
    *row = int(get_int_exp(ddlex(), &ok));
    int t = ddlex();
    if (ok && t == ',') {
        *col = int(get_int_exp(ddlex(), &ok));
        t = ddlex();
    }
    if (!ok || t != close) {
        err_no_sym();
        return false;
    }
    return true;
}

}  // namespace

// Turns a token and the text after it into a symbol with its row and column. kNoSym means failure,
// and the message has then been given. The parser's position moves past the subscripts, so the
// caller continues with the text behind them.
int do_var(int token, int* row, int* col, bool must_end, bool check) {
    state_t* s = st();
    int sym = kNoSym;
    if (token == '$') sym = kLineVar;
    else if (token == tok::IDENT) sym = s->ident;
    if (sym == kNoSym || !s->view) {
        err_no_sym();
        return kNoSym;
    }
    *row = *col = kNoSub;
    const int c = peek_char();
    if (c == '(') {
        if (!subscripts(')', row, col)) return kNoSym;
        // Parentheses after a scalar are refused here too, since a variable that is not an array
        // takes no positive subscript.
        if (!check_bounds(s->view, sym, row, col, check)) return kNoSym;
    } else if (c == '<' && std::strchr(s->cur, '>')) {
        *col = kWhole;
        if (!subscripts('>', row, col)) return kNoSym;
    } else if (!check_bounds(s->view, sym, row, col, check)) {
        return kNoSym;
    }
    // With must_end, text left over after the reference makes the whole command invalid, so
    // nothing is shown or changed for a half-understood line.
    if (must_end && peek_char() != 0) {
        err_no_sym();
        return kNoSym;
    }
    return sym;
}

// The result may be the descriptor's own string or one made for the number, so a caller that
// releases it has to know which it got, as print_exp does by comparing pointers.
sdata_t* text_of_value(descr_t* d) {
    if ((d->f & (df::STR | df::SEL)) && d->p) return d->p;
    if (d->f & df::FLT) return _rs_(d->r);
    if (d->f & df::INT) return _is_(d->i);
    return _str_null;
}

// Copies the value a reference names into out, which the caller then releases. False means that
// there is no single value to copy: no symbol, no module, or an array without a row. A variable
// without a value still returns true.
bool value_of(info_t* in, int sym, int row, int col, descr_t* out) {
    *out = descr_t{};
    if (sym == kNoSym || !in) return false;
    const bool arr = sym != kLineVar && is_array(in, sym);
    if (arr && row <= 0) return false;
    descr_t* d = target_of(in, sym, row, col);
    // For a scalar a row means a dynamic-array position. The extracted text is made an owned
    // string, so that out can be kept, as a breakpoint's value is, and released like any other.
    if (!arr && row > 0) {
        out->f = df::V_STR;
        out->p = owned_copy(_P_extract_(text_of_value(d), row, col > 0 ? col : 0, 0));
        return true;
    }
    _P_copy_descr(out, d);
    return true;
}

// ---- display and editing --------------------------------------------------------------------

void disp_var_name(info_t* in, int sym, int row, int col) {
    char b[96];
    if (row > 0) {
        const bool arr = sym != kLineVar && is_array(in, sym);
        // An array element appears as A(2,3) and a dynamic-array position as A<2,3>, the forms
        // that do_var reads back.
        if (col > 0) std::snprintf(b, sizeof b, arr ? "%s(%d,%d)" : "%s<%d,%d>", sym_name(in, sym), row, col);
        else std::snprintf(b, sizeof b, arr ? "%s(%d)" : "%s<%d>", sym_name(in, sym), row);
    } else {
        std::snprintf(b, sizeof b, "%s", sym_name(in, sym));
    }
    d_print_n(b);
}

// Returns 0 when something was shown or the message has been given, 1 for a value that is
// undefined and 2 for a variable without storage. The caller turns 1 and 2 into messages, so they
// come after the text printed here.
int disp_var(info_t* in, int sym, int row, int col, bool show_name, bool dump) {
    if (sym == kNoSym) return 1;
    const bool arr = sym != kLineVar && is_array(in, sym);
    if (show_name) disp_var_name(in, sym, row, col);
    if (arr && row <= 0) {
        err_dundef_arr();
        return 0;
    }
    descr_t* d = target_of(in, sym, row, col);
    if (dump) {
        d_print("");
        dd(d);
        return d->f ? 0 : 1;
    }
    d_print_n(show_name && row > 0 ? "=" : " ");
    // A variable with no type is shown as 0, the number num_of would use for it, and the return
    // code tells the caller to add the reason.
    if (!(d->f & (df::INT | df::FLT | df::STR | df::SEL | df::FILE))) {
        d_print_n("0");
        return d == &g_uninit ? 2 : 1;
    }
    if (d->f & df::FILE) {
        _P_build_msg(_cs_("B34"));
        _P_out_msg();
        return 0;
    }
    print_value_text(d, row, col, !arr);
    return 0;
}

// Shows one value and, when editing, reads its replacement. A negative result ends a walk over an
// array, while 0 lets it go on to the next element.
int edit_var(info_t* in, int sym, int row, int col, bool show_name, bool edit, bool dump) {
    if (sym == kNoSym) {
        err_no_sym();
        return -1;
    }
    const bool arr = sym != kLineVar && is_array(in, sym);
    if (arr && row <= 0) return 0;
    const int r = disp_var(in, sym, row, col, show_name, dump);
    // Without a live frame there is nowhere to store, so the call ends as a plain display. When an
    // edit does follow, the undefined message is left out, as the user is about to give a value.
    if (!edit || !live(in)) {
        if (r == 1) err_dundef();
        else if (r == 2) err_duninit();
        return 0;
    }
    char buf[256];
    if (d_input('=', buf) < 0) return -1;
    // An empty answer keeps the value, and END in either case stops the editing, so the text END
    // itself cannot be entered here.
    if (!buf[0]) return 0;
    if (strcasecmp(buf, "END") == 0) return -1;
    descr_t* d = target_of(in, sym, row, col);
    if (d == &g_bad || d == &g_uninit) return 0;
    double v;
    // A dynamic-array position is replaced inside the string. Otherwise the current type decides:
    // typing 5 over a string stores the text "5", while over a number or an unassigned variable it
    // stores the number 5.
    if (!arr && row > 0) _P_let_replace(d, row, col > 0 ? col : 0, 0, _cs_(buf));
    else if (!(d->f & df::STR) && is_number(buf, &v)) _letr(d, v);
    else _lets(d, _cs_(buf));
    return 0;
}

namespace {

// A whole array element by element, or one reference.
int edit_vars(info_t* in, int sym, int row, int col, bool edit, bool dump) {
    if (sym == kLineVar || !is_array(in, sym) || row > 0) {
        if (!edit && row <= 0) d_print("");
        // The name typed with the command is not shown again while editing.
        return edit_var(in, sym, row, col, !edit, edit, dump);
    }
    arr_entry_t* a = array_of(in, sym);
    if (reinterpret_cast<descr_t*>(a) == &g_uninit || reinterpret_cast<descr_t*>(a) == &g_bad) return 0;
    for (int r = 1; r <= a->rows; ++r) {
        // A one-column array runs the inner loop once with column 0, so its elements are named
        // A(1), A(2) and so on. A 2 by 3 array goes from A(1,1) to A(1,3), then from A(2,1) to
        // A(2,3).
        for (int c = a->cols > 1 ? 1 : 0; c <= (a->cols > 1 ? a->cols : 0); ++c) {
            d_print("");
            if (edit_var(in, sym, r, c, true, edit, dump) < 0) return -1;
        }
    }
    return 0;
}

void do_show_vars(info_t* in, bool dump) {
    const int n = sym_count(in);
    for (int k = 0; k < n; ++k) {
        if (edit_vars(in, k, kNoSub, kNoSub, false, dump) < 0) return;
    }
}

}  // namespace

void do_show_var(bool edit) {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    bool dump = false;
    if (peek_char() == '!') {
        ddlex();
        dump = true;
    }
    if (peek_char() == '*') {
        ddlex();
        if (peek_char() != 0) return err_no_sym();
        do_show_vars(in, dump);
        return;
    }
    // The plain form accepts an expression such as A+1. Editing and dumping need a storage place,
    // so they go through do_var and take a single reference.
    if (!edit && !dump) return print_exp(ddlex());
    int row, col;
    const int sym = do_var(ddlex(), &row, &col, true, false);
    if (sym == kNoSym) return;
    edit_vars(in, sym, row, col, edit, dump);
}

// Evaluates an integer expression whose first token the caller has already read. The result is cut
// towards zero, so 2.7 gives 2, and it means something only when *ok is true.
int64_t get_int_exp(int token, bool* ok) {
    int t = token;
    descr_t v{};
    *ok = expr(&t, &v);
    // The look-ahead token goes back: the caller reads it again.
    if (*ok && t != tok::END) {
        state_t* s = st();
        // One step back returns a one-character token such as "," or ")". At the end of the text
        // there is no character to give back, so END is excluded.
        --s->cur;
    }
    const int64_t n = int64_t(num_of(&v));
    d_release(&v);
    return n;
}

// Returns the token after the expression, so the caller can check what follows, or -1 on failure.
int get_exp(int token, descr_t* out) {
    int t = token;
    return expr(&t, out) ? t : -1;
}

void print_exp(int token) {
    d_print_n(" ");
    int t = token;
    descr_t v{};
    if (!expr(&t, &v)) {
        d_release(&v);
        return;
    }
    if (t != tok::END) {
        d_release(&v);
        return err_bad_dcmd();
    }
    if (v.f) {
        sdata_t* text = text_of_value(&v);
        d_print_n("");
        d_out(text->s, text->l, false);
        // A string value's text is v's own block, which d_release frees below; only a text made
        // from a number is released separately.
        if (text != v.p) sd_release(text);
    }
    d_release(&v);
}

void disp_break(info_t* in, const brk_t* b) {
    disp_var_name(in, b->var, b->row, b->col);
    char op[2] = {b->op, 0};
    d_print_n(op);
    // The change operator has no right-hand side to show: its stored value is the last one seen,
    // renewed by update_breaks.
    if (b->op == '~') return;
    if (b->var2 != kNoSym) return disp_var_name(in, b->var2, b->row2, b->col2);
    const descr_t& v = b->value;
    if ((v.f & df::STR) && v.p) {
        d_print_n("\"");
        d_out(v.p->s, v.p->l, false);
        d_print_n("\"");
    } else if (v.f & df::FLT) {
        d_print_s(_rs_(v.r));
    } else if (v.f & df::INT) {
        d_print_s(_is_(v.i));
    } else {
        d_print_n("?? - Unknown Value");
    }
}

void disp_trace(info_t* in, const trc_t* t) { disp_var_name(in, t->var, t->row, t->col); }

// ---- listings -------------------------------------------------------------------------------

int list_lines(info_t* in, int64_t from, int64_t to) {
    // The source is read on the first listing and then kept in the module record, so later
    // listings use the same text until do_z replaces it.
    if (!in->source) {
        char file[64];
        first_word(in->name1, file, sizeof file);
        if (sdata_t* text = read_source(file, in->name2)) set_source(in, text);
    }
    if (!in->source) {
        err_no_dsource();
        return 0;
    }
    // The upper limit is cut to the last line, which is how the large number do_list passes for
    // "*" ends at the right place. A start beyond the last line prints nothing.
    if (to > in->src_lines) to = in->src_lines;
    for (int64_t k = from < 1 ? 1 : from; k <= to; ++k) {
        char num[16];
        std::snprintf(num, sizeof num, "%04lld ", static_cast<long long>(k));
        d_print(num);
        d_print_s(_P_extract_att_(in->source, int(k)));
        if (__break) {
            // The break ends the listing and is used up here; left set, it would be taken by the
            // next line hook as another interrupt.
            __break = 0;
            return -1;
        }
    }
    return 0;
}

void do_list() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    // Without operands the listing shows the line where the viewed module stands. "5" lists one
    // line, "5-9" and "5,9" list a range, and "*" lists the whole item.
    int64_t from = line_of(in), to = from;
    int t = ddlex();
    if (t == '*') {
        from = 1;
        to = kAllLines;
        t = ddlex();
    } else if (t == tok::NUMBER) {
        from = to = s->num_i;
        t = ddlex();
        if (t == '-' || t == ',') {
            if (ddlex() != tok::NUMBER) return err_bad_dcmd();
            to = s->num_i;
            t = ddlex();
        }
    }
    if (t != tok::END) return err_bad_dcmd();
    list_lines(in, from, to);
    d_print("");
}

void do_z() {
    state_t* s = st();
    info_t* in = s->view;
    if (!in) return err_mod_inactive();
    char words[2][kNameMax + 1] = {{0}, {0}};
    int n = 0;
    for (const char* p = s->cur; *p && n < 2;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        int k = 0;
        while (*p && *p != ' ') {
            // Characters beyond the limit are skipped, not carried into the next word, so an
            // overlong first name cannot be mistaken for two names.
            if (k < kNameMax) words[n][k++] = *p;
            ++p;
        }
        words[n++][k] = 0;
    }
    char file[64], item[64];
    first_word(in->name1, file, sizeof file);
    std::snprintf(item, sizeof item, "%s", in->name2);
    // One word names another item in the module's own file, and two words name the file and the
    // item. With none, the module's own source is read again.
    if (n == 1) std::snprintf(item, sizeof item, "%s", words[0]);
    if (n == 2) {
        std::snprintf(file, sizeof file, "%s", words[0]);
        std::snprintf(item, sizeof item, "%s", words[1]);
    }
    sdata_t* text = read_source(file, item);
    // On failure the record keeps the source it had, since set_source frees the old text only once
    // a new one is in hand.
    if (!text) return err_no_dsource();
    set_source(in, text);
}

// ---- where ----------------------------------------------------------------------------------

namespace {

void where_one(info_t* in) {
    char b[160];
    std::snprintf(b, sizeof b, " %s L %d", in->name2, line_of(in));
    d_print_n(b);
    if (!in->cs || !in->cs->ictx || !in->hdr) return d_print_n(" VrexBASIC Object");
    objhdr_t* h = in->hdr;
    // Both sums are worked out afresh from the module in memory and compared with the two stored
    // in its header. The module verifies only if both agree; otherwise the actual and expected
    // values are printed for comparison.
    const uint32_t hs = uint32_t(gen_interp_sum_hdr(h));
    const uint32_t total = uint32_t(gen_interp_sum_total(h, reinterpret_cast<char*>(h) + h->code_off));
    char t[16], hh[16], eo[16], eh[16];
    hex8(t, sizeof t, total);
    hex8(hh, sizeof hh, hs);
    hex8(eo, sizeof eo, uint32_t(h->obj_sum));
    hex8(eh, sizeof eh, uint32_t(h->hdr_sum));
    if (hs == uint32_t(h->hdr_sum) && total == uint32_t(h->obj_sum)) {
        std::snprintf(b, sizeof b, " VrexBASIC Object (Level 0) Verifies (0x%s)", t);
        return d_print_n(b);
    }
    d_print_n(" VrexBASIC Object (Level 0) Does Not Verify");
    std::snprintf(b, sizeof b, "   Actual Obj = 0x%s |   Actual Hdr = 0x%s", t, hh);
    d_print(b);
    std::snprintf(b, sizeof b, " Expected Obj = 0x%s | Expected Hdr = 0x%s", eo, eh);
    d_print(b);
}

void where_stack() {
    state_t* s = st();
    d_print("");
    for (call_stack_t* cs = __call_stack[level()]; cs; cs = cs->caller) {
        if (!cs->ictx) break;
        // A program that calls itself has one record for all its activations. This call points the
        // record at the frame being printed, so the line and arguments belong to that frame, and
        // the walk would end with the record on the oldest one.
        info_t* in = get_info(cs);
        if (!in) break;
        char file[64], b[200];
        first_word(in->name1, file, sizeof file);
        std::snprintf(b, sizeof b, "%s[%s] %s L %d (", in == s->view ? ">" : " ", file, in->name2, _P_get_line(cs));
        d_print(b);
        const int n = sym_count(in);
        bool first = true;
        for (int k = 0; k < n; ++k) {
            if (!(rec(in, k)->flags & vobj_sym::ARG)) continue;
            if (!first) d_print_n(", ");
            first = false;
            d_print_n(sym_name(in, k));
            d_print_n(" =");
            if (is_array(in, k)) {
                d_print_n(" (Array)");
                continue;
            }
            descr_t* d = get_base_add(in, k);
            d_print_n(" ");
            d_print_s(text_of_value(d));
        }
        d_print_n(")");
        if (__break) break;
    }
    // The walk refreshed each record; the running program's stays the one that runs.
    s->exec = get_info(__call_stack[level()]);
}

}  // namespace

void do_where(bool stack) {
    state_t* s = st();
    if (stack) return where_stack();
    if (!s->view) return err_mod_inactive();
    where_one(s->view);
}

// ---- module records by name ------------------------------------------------------------------

info_t* get_module(const char* name) {
    // Known records are searched first, then the programs on the call stack, and only then is the
    // module loaded. The name compared is the item name, without regard to case, so the first
    // match wins if two files hold the same item name.
    state_t* s = st();
    for (info_t* in = s->infos; in; in = in->next)
        if (strcasecmp(in->name2, name) == 0) return in;
    for (call_stack_t* cs = __call_stack[level()]; cs; cs = cs->caller)
        if (cs->ictx && strcasecmp(program_name(cs), name) == 0) return get_info(cs);
    // Not seen yet: the loader places it, and its entry, called while the debugger is open, only
    // lays out its frame and registers the module.
    pload_req_t req{};
    req.name = _cs_(name);
    req.name->f = sd::VAR;
    // Registering a module through _P_debug_entry also moves exec to it. The saved pointer is put
    // back after the load, so breakpoints and the current line stay with the program that is
    // really running.
    info_t* keep_exec = s->exec;
    const int r = Pload(__CPid[level()], &req);
    if (r == 0 && req.entry) {
        __statp = req.statp;
        __modname = req.modname;
        req.entry(0, nullptr, nullptr);
    }
    str_free(&req.name);
    s->exec = keep_exec;
    for (info_t* in = s->infos; in; in = in->next)
        if (strcasecmp(in->name2, name) == 0) {
            // The loaded module is not executing, so the record drops its frame and activation
            // symbols. Names are then read from the module's header, and its variables show as
            // uninitialised.
            in->cs = nullptr;
            in->syms = nullptr;
            return in;
        }
    level_state_t* l = __structure[level()];
    // The flag that marks the debugger as open is lowered while the load error is reported and
    // raised again afterwards, because the command loop goes on.
    if (l) l->dbg_eval = 0;
    _P_err_msg(66, r < 0 ? -r : r, _cs_(name));
    if (l) l->dbg_eval = 1;
    return nullptr;
}

// ---- dumps ----------------------------------------------------------------------------------

namespace {

void dc(const sdata_t* p) {
    d_print_n("\"");
    for (int k = 0; k < p->l; ++k) {
        const unsigned char c = static_cast<unsigned char>(p->s[k]);
        char b[8];
        // Control characters and bytes above 0x7F are written as hexadecimal, so marks inside the
        // string stay visible: a tab appears as \x9.
        if (c < 0x20 || c > 0x7F) {
            std::snprintf(b, sizeof b, "\\x%X", c);
            d_print_n(b);
        } else {
            d_out(reinterpret_cast<const char*>(&c), 1, false);
        }
    }
    d_print_n("\"");
}

void ds(const sdata_t* p) {
    char b[128];
    hex8(b, sizeof b, reinterpret_cast<uintptr_t>(p));
    d_print_n(b);
    // A null pointer prints as zeros and ends here, before any field is read.
    if (!p) return;
    std::snprintf(b, sizeof b, ": {l=%d, b=%d, r=%d, f=%s, ", p->l, p->b, p->r,
                  p->f == 0 ? "TMP" : (p->f & sd::STATIC) ? ((p->f & sd::VAR) ? "VAR|STATIC" : "STATIC") : "VAR");
    d_print_n(b);
    dc(p);
    d_print_n("}");
}

}  // namespace

// Prints a descriptor's raw state: its address, the names of the flags that are set, and its
// fields. It converts nothing, so it shows what is stored even where the flags and the fields
// disagree.
void dd(const descr_t* d) {
    static const struct {
        int32_t bit;
        const char* name;
    } kNames[] = {{df::aINT, "aINT"}, {df::aFLT, "aFLT"}, {df::aSTR, "aSTR"}, {df::aFILE, "aFILE"}, {df::INT, "INT"},
                  {df::FLT, "FLT"},   {df::STR, "STR"},   {df::FILE, "FILE"}, {df::ARRAY, "ARRAY"}};
    char b[160];
    hex8(b, sizeof b, reinterpret_cast<uintptr_t>(d));
    d_print_n(b);
    d_print_n(": {f=");
    bool first = true;
    for (const auto& n : kNames) {
        if (!(d->f & n.bit)) continue;
        if (!first) d_print_n("|");
        first = false;
        d_print_n(n.name);
    }
    if (d->f & df::FILE) {
        std::snprintf(b, sizeof b, ", ff=0x%04X", unsigned(d->rf) & 0xFFFF);
        d_print_n(b);
    } else {
        // The integer, the real and the pointer are printed whatever the type is, so the fields
        // that the flags do not cover may hold leftovers.
        std::snprintf(b, sizeof b, ", i=%lld, r=%.20g, p=0x", static_cast<long long>(d->i), d->r);
        d_print_n(b);
        hex8(b, sizeof b, reinterpret_cast<uintptr_t>(d->p));
        d_print_n(b);
    }
    d_print_n("}");
    // The string block is followed only when the flags say string, as the pointer field of another
    // type need not be valid.
    if ((d->f & df::STR) && d->p) {
        d_print("");
        ds(d->p);
    }
}

}  // namespace bdb
