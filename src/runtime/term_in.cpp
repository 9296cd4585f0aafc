// Terminal input of BASIC programs: INPUT in its forms, IN, INPUTIF, INPUTERR, INPUTNULL, GET, DATA,
// TIMEOUT, WAKEUP, SEND and the sleep of RQM, and the field input INPUT @ (EDITIN) with its format
// mask or date conversion, validation, error line and redisplay.
//
// The monitor reads the keyboard and echoes; these routines choose the gate calls, service a break
// that is pending before a wait or arrives during it (and then wait again), and for the field input
// do the field work. Each form of INPUT has a sender of its own operand list, so a gate call passes
// exactly the operands its code word announces.
#include <cstring>
#include <initializer_list>
#include "monitor/gate/gate_calls.h"
#include "runtime/compare.h"
#include "runtime/conv.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/term.h"
#include "runtime/value.h"

namespace {

constexpr int FIELD_MAX = 999999;
constexpr unsigned char NO_CHAR = 0xFF;
constexpr unsigned char BACKSPACE = 0x08;
constexpr int DATE_BLOCK = 10;
// GET's and SEND's answer when the monitor left a run-time error number in the error word.
constexpr int MONITOR_ERROR = -999;

void* ctx() { return __CPid[__level & 15]; }

void service_break() {
    if (__break) _P_do_break();
}

// The gate call of a read (send: the call through its typed sender, with the level's context read
// afresh each time), repeated after a break serviced during it.
template <class Send>
int read_call(Send send) {
    service_break();
    for (;;) {
        const int r = send();
        if (!__break) return r;
        _P_do_break();
    }
}

// ---- the field input

enum class kind { none, date, numeric, text };

// A string held as the routine's own: a TMP string adopted, any other copied; VAR either way.
sdata_t* own_var(sdata_t* s) {
    if (!s) return _str_null;
    if (s->f != sd::TMP) s = _copy_sdata(s);
    if (!(s->f & sd::STATIC)) s->f = sd::VAR;
    return s;
}

// Keeps a TMP argument alive for the call (VAR); released at the end when it was TMP.
struct held {
    sdata_t* s;
    bool mine;
    explicit held(sdata_t* x) : s(x ? x : _str_null), mine(x && x->f == sd::TMP) {
        if (mine) s->f = sd::VAR;
    }
    void release() {
        if (mine) str_free(&s);
    }
};

struct field {
    gate::code<gate::input_l_view> code;
    held pos, mask;
    int maxlen;
    kind k = kind::none;
    conv_t cv{};
    sdata_t* exits;
    bool exits_on;
    int null_char;
    int width = 0;
    bool message = false;
};

kind kind_of(field& f) {
    const sdata_t* m = f.mask.s;
    if (m->l == 0) return kind::none;
    if (_chars_upr[(unsigned char)m->s[0]] == 'D') return kind::date;
    if (_P_parse_conv_(m->s, m->l, conv_mode::FMT, &f.cv, _P_precision()) && f.cv.kind == 1) return kind::numeric;
    return kind::text;
}

// The monitor's conversion of v through the mask (OCONV or ICONV): a new VAR string.
sdata_t* by_monitor(gate::code<gate::iconv_view> code, sdata_t* v, sdata_t* mask) {
    sdata_t* r = str_alloc(DATE_BLOCK, sd::VAR);
    r->l = 0;
    gate::call(ctx(), code, &r, &v, &mask);
    if (!r) return _str_null;
    if (r->l == 0) {
        str_free(&r);
        return _str_null;
    }
    if (!(r->f & sd::STATIC)) r->f = sd::VAR;
    return r;
}

// The display form of v: a new VAR string (or the static empty string).
sdata_t* display(field& f, sdata_t* v) {
    if (v->l == 0) return _str_null;
    switch (f.k) {
    case kind::date: return by_monitor(gate::OCONV, v, f.mask.s);
    case kind::numeric: {
        sdata_t* r = _P_conv_mrml_(v, f.mask.s, f.cv.just, f.cv.decimals, f.cv.scale, f.cv.zeros, f.cv.commas,
                                   f.cv.nosign, f.cv.sign, f.cv.currency, f.cv.mask_off);
        if (r == v || r->f != sd::TMP) return own_var(_copy_sdata(r));
        r->f = sd::VAR;
        return r;
    }
    default: return own_var(_copy_sdata(v));
    }
}

// Concatenation of up to three strings and an optional backspace: a new VAR string.
sdata_t* joined(sdata_t* a, sdata_t* b, sdata_t* c, bool backspace) {
    const int64_t n = int64_t(a->l) + b->l + c->l + (backspace ? 1 : 0);
    if (n == 0) return _str_null;
    sdata_t* s = str_alloc(int(n), sd::VAR);
    char* p = s->s;
    for (sdata_t* x : {a, b, c}) {
        std::memcpy(p, x->s, size_t(x->l));
        p += x->l;
    }
    if (backspace) *p = char(BACKSPACE);
    return s;
}

void show(sdata_t* s) { gate::show(ctx(), &s); }

bool prompt_set() {
    level_state_t* ls = _P_ls();
    return ls && (unsigned char)ls->prompt != NO_CHAR;
}

const unsigned char* cmp_table() {
    level_state_t* ls = _P_ls();
    return ls && ls->fold ? ls->fold : _chars_std;
}

// The position (1 and up) of v's one byte among the exit characters, or 0.
int exit_position(const field& f, const sdata_t* v) {
    if (!f.exits_on || v->l != 1) return 0;
    const unsigned char* t = cmp_table();
    for (int k = 0; k < f.exits->l; ++k)
        if (t[(unsigned char)f.exits->s[k]] == t[(unsigned char)v->s[0]]) return k + 1;
    return 0;
}

// The format mask walked over the value: bytes typed where the mask has the same literal byte are
// removed. False when value bytes are left over once the mask is used up.
bool strip_mask(const field& f, sdata_t* v) {
    const sdata_t* m = f.mask.s;
    int64_t mi = f.cv.mask_off, vi = 0, kept = 0;
    if (mi >= m->l) return true;
    char* keep = v->s;
    while (vi < v->l && mi < m->l) {
        const char ch = m->s[mi++];
        if (ch == '#' || ch == '%' || ch == '*') {
            int64_t count = 0;
            bool digits = false;
            while (mi < m->l && m->s[mi] >= '0' && m->s[mi] <= '9') {
                if (count < FIELD_MAX) count = count * 10 + (m->s[mi] - '0');
                ++mi, digits = true;
            }
            if (!digits) count = 1;
            for (; count > 0 && vi < v->l; --count) keep[kept++] = v->s[vi++];
        } else {
            if (v->s[vi] != ch) keep[kept++] = v->s[vi];
            ++vi;
        }
    }
    if (vi < v->l) return false;
    v->l = int(kept);
    return true;
}

// A number: optional '-', digits, an optional decimal separator, digits, optionally one trailing
// '-', which moves to the front.
bool numeric_text(sdata_t* v) {
    const char dp = _udeci ? char(_udeci) : '.';
    int64_t n = v->l;
    bool trailing = n > 0 && v->s[n - 1] == '-';
    if (trailing) --n;
    int64_t k = 0;
    if (k < n && v->s[0] == '-') {
        if (trailing) return false;
        ++k;
    }
    bool point = false;
    for (; k < n; ++k) {
        const char ch = v->s[k];
        if (ch == dp && !point) point = true;
        else if (ch < '0' || ch > '9') return false;
    }
    if (trailing) {
        std::memmove(v->s + 1, v->s, size_t(n));
        v->s[0] = '-';
    }
    return true;
}

// Validation of an entry: null when accepted (V possibly rewritten), else the message to show.
const char* validate(field& f, sdata_t** v) {
    if (f.k == kind::numeric) {
        if (!strip_mask(f, *v)) return input_msg::TOO_LONG;
        if (f.cv.decimals == -1 && f.cv.scale == 0) return nullptr;
        return numeric_text(*v) ? nullptr : input_msg::NOT_NUMERIC;
    }
    if (f.k == kind::date) {
        sdata_t* r = by_monitor(gate::ICONV, *v, f.mask.s);
        if (r->l == 0) return input_msg::NOT_DATE;
        str_free(v);
        *v = r;
    }
    return nullptr;
}

void error_line(field& f, const char* text) {
    f.message = true;
    _inputerr23(_cs_(text));
}

// Reads until an entry ends the input: 0 accepted (in *v), -1 the null-input character, n > 0 an
// exit character; an empty entry gives *v = the target's current value and 0.
int read_field(field& f, sdata_t* current, sdata_t** v, sdata_t** disp) {
    for (;;) {
        show(*disp);
        gate::call(ctx(), f.code, v, f.maxlen);
        if (!*v) *v = _str_null;
        if (__break) {
            _P_do_break();
            continue;
        }
        if ((*v)->l > f.width) f.width = (*v)->l;
        if ((*v)->l == 0) {
            str_free(v);
            *v = own_var(_copy_sdata(current));
            return 0;
        }
        const unsigned char* t = cmp_table();
        if (f.null_char != NO_CHAR && (*v)->l == 1 && t[(unsigned char)(*v)->s[0]] == t[f.null_char & 0xFF])
            return -1;
        if (int x = exit_position(f, *v)) return x;
        const char* msg = validate(f, v);
        if (!msg) return 0;
        error_line(f, msg);
        str_free(disp);
        *disp = joined(f.pos.s, _str_null, _str_null, prompt_set());
    }
}

}  // namespace

extern "C" {

int _P_input(gate::code<gate::input_view> code, sdata_t** target) {
    return read_call([&] { return gate::call(ctx(), code, target); }) >= 0 ? 1 : 0;
}

int _P_input_l(gate::code<gate::input_l_view> code, sdata_t** target, int length) {
    return read_call([&] { return gate::call(ctx(), code, target, length); }) >= 0 ? 1 : 0;
}

int _P_input_x(gate::code<gate::input_x_view> code, sdata_t** target, int wait) {
    return read_call([&] { return gate::call(ctx(), code, target, wait); }) >= 0 ? 1 : 0;
}

int _P_input_l_x(gate::code<gate::input_l_x_view> code, sdata_t** target, int length, int wait) {
    return read_call([&] { return gate::call(ctx(), code, target, length, wait); }) >= 0 ? 1 : 0;
}

int _P_in(int64_t* out, int n) {
    const int r = read_call([&] { return gate::in_(ctx(), n); });
    if (r < 0) return 0;
    *out = r;
    return 1;
}

int _P_inputif(void) { return gate::inputif(ctx()); }

void _P_inputerr(sdata_t* s) {
    gate::inputerr(ctx(), &s);
    sd_release(s);
}

void _inputerr23(sdata_t* s) {
    gate::inputerr_field(ctx(), &s);
    sd_release(s);
}

int _P_inputnull_(sdata_t* s) {
    const int c = s && s->l > 0 ? (unsigned char)s->s[0] : NO_CHAR;
    sd_release(s);
    return c;
}

int _P_input_at_(gate::code<gate::input_l_view> code, sdata_t* pos, sdata_t** target, int maxlen, sdata_t* mask,
                 sdata_t* exits, int exit_flag, int null_char) {
    service_break();
    sdata_t* current = *target ? *target : _str_null;
    field f{code, held(pos), held(mask), maxlen ? maxlen : FIELD_MAX};
    f.exits = exits ? exits : _str_null;
    f.exits_on = exits && exits->l > 0 && exit_flag != 0;
    f.null_char = null_char & 0xFF;
    f.k = kind_of(f);
    sdata_t* v = own_var(_copy_sdata(current));
    sdata_t* s = display(f, v);
    f.width = s->l;
    sdata_t* disp = joined(f.pos.s, s, f.pos.s, prompt_set());
    str_free(&s);
    int result = read_field(f, current, &v, &disp);
    str_free(&disp);
    if (f.message) _inputerr23(_str_null);
    if (result == -1) {
        str_free(&v);
        v = _str_null;
        result = 0;
    }
    if (result > 0) {
        str_free(&v);
        v = own_var(_copy_sdata(current));
    } else {
        sdata_t* old = *target;
        *target = v == _str_null ? _str_null : own_var(_copy_sdata(v));
        if (old && old != *target) str_free(&old);
    }
    s = display(f, v);
    if (s->l > f.width) f.width = s->l;
    sdata_t* pad = str_alloc(f.width - s->l, sd::VAR);
    std::memset(pad->s, ' ', size_t(pad->l));
    sdata_t* last = joined(f.pos.s, s, pad, false);
    show(last);
    for (sdata_t* x : {s, pad, last, v}) str_free(&x);
    f.pos.release();
    f.mask.release();
    return result;
}

int _P_get_(int a, sdata_t** target, int b, int c, int d, sdata_t* s, sdata_t** target2, int e) {
    sdata_t* cell = s;
    int32_t err = 0;
    const int r = gate::get(ctx(), a, target, b, c, d, &cell, target2, e, &err);
    sd_release(s);
    if (r == MONITOR_ERROR) _P_abort(err);
    return r >= 0 ? 1 : 0;
}

void _P_stk_data(sdata_t* s) {
    gate::data(ctx(), &s);
    sd_release(s);
}

void _P_sleep(sdata_t* s) {
    service_break();
    gate::sleep(ctx(), &s);
    sd_release(s);
}

void _P_timeout(int n) { gate::timeout(ctx(), n); }
int _P_wakeup(int n) { return gate::wakeup(ctx(), n); }

int _P_send_(int a, sdata_t* s, int b) {
    int32_t err = 0;
    const int r = gate::send(ctx(), a, &s, b, &err);
    sd_release(s);
    if (r == MONITOR_ERROR) _P_abort(err);
    return r >= 0 ? 1 : 0;
}

}  // extern "C"
