// Differential tests of the arithmetic handlers: 20,000 random operand pairs per operation, mode
// and precision (0, 4 and 9), run through the uuu handler of the slot on a small context. The decimal
// modes are checked against exact rational arithmetic (GMP), the floating mode against the C library.
// An operand is a double or a text at random; a double only where it carries its decimal value to
// well within the hundredth of a unit that the cut of an operand allows for (scaled value below
// 10^13), since beyond that the double itself is not the decimal number the reference works on.
#include <gtest/gtest.h>
#include <gmpxx.h>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include "interp/handler.h"
#include "runtime/m61.h"
#include "interp/slots.h"

namespace {

constexpr int kPairs = 20000;

struct mini {
    interp_ctx_t ctx;
    descr_t locals[3];
    uint16_t code[4];
};

mini* make_ctx(int p) {
    mini* m = new mini();
    interp_ctx_t* c = &m->ctx;
    c->locals = m->locals;
    c->locals_b = (descr_t*)((uintptr_t)m->locals - 0x8000 * sizeof(descr_t));
    c->dbase[2] = c->locals_b;
    c->precision = p;
    c->p_pow = _scale_up[p];
    c->p_down = _scale_down[p];
    c->p_up = _scale_up[p];
    c->fast = 1;
    return m;
}

// Runs slot s as "s d0 d1 d2".
void run(mini* m, int slot) {
    uint16_t w[4] = {(uint16_t)slot, 0x8000, 0x8001, 0x8002};
    std::memcpy(m->code, w, sizeof w);
    m->ctx.pc = m->code;
    interp_func[slot](&m->ctx);
}

void set_text(descr_t* d, const std::string& t) {
    sdata_t* s = str_alloc((int)t.size(), sd::TMP);
    std::memcpy(s->s, t.data(), t.size());
    st_str(d, s);
}

// K / 10^p as decimal text: no trailing fraction zeros, no bare point, no "-0".
std::string dec(const mpz_class& k, int p) {
    mpz_class a = abs(k);
    std::string s = a.get_str();
    if (p > 0) {
        if ((int)s.size() <= p) s = std::string((size_t)(p + 1 - (int)s.size()), '0') + s;
        s.insert(s.size() - (size_t)p, ".");
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return (k < 0 ? "-" : "") + s;
}

// The text of a long-number result in the same form.
std::string norm(std::string s) {
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

// Whether the result descriptor holds exactly the decimal value text: a long number as that text,
// a double as the double nearest to it.
::testing::AssertionResult holds(const descr_t* d, const std::string& want) {
    if (d->f == df::V_STR) {
        std::string got = norm(std::string(d->p->s, (size_t)d->p->l));
        if (got == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "text " << got << " want " << want;
    }
    if (d->f == df::V_FLT && d->r == std::strtod(want.c_str(), nullptr)) return ::testing::AssertionSuccess();
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", d->r);
    return ::testing::AssertionFailure() << "f=" << std::hex << d->f << " real " << b << " want " << want;
}

enum { ADD, SUB, MUL, DIV, MOD };
// uuu slots by operation and mode.
const int kSlot[5][3] = {{1069, 1070, 1071}, {1086, 1087, 1088}, {1052, 1053, 1054},
                         {1103, 1104, 1105}, {1287, 1288, 1289}};
const char* kName[5] = {"add", "subtract", "multiply", "divide", "mod"};

// A random scaled operand K (value K / 10^p) of 1 to 19 digits, never 0.
mpz_class random_k(std::mt19937_64& g) {
    int digits = 1 + (int)(g() % 19);
    uint64_t lim = 1;
    for (int i = 0; i < digits; ++i) lim *= 10;
    uint64_t v = 1 + g() % (lim - 1);
    mpz_class k;
    mpz_set_ui(k.get_mpz_t(), v);
    return (g() & 1) ? mpz_class(-k) : k;
}

mpz_class pow10(int p) {
    mpz_class r;
    mpz_ui_pow_ui(r.get_mpz_t(), 10, (unsigned long)p);
    return r;
}

// Loads K / 10^p into d, as a double when that double is exact enough and the coin says so (MOD:
// whole numbers only, as its fast path takes the remainder of the doubles themselves). Returns the
// scan state the handler will see at precision `prec`: a double or a whole text within the exact
// range is 0, any other text -1.
int load(descr_t* d, const mpz_class& k, int p, bool whole_only, int prec, std::mt19937_64& g) {
    std::string t = dec(k, p);
    bool is_whole = t.find('.') == std::string::npos;
    if ((g() & 1) && abs(k) < mpz_class("10000000000000") && (!whole_only || is_whole)) {
        st_real(d, std::strtod(t.c_str(), nullptr));
        return 0;
    }
    set_text(d, t);
    return is_whole && abs(k) * pow10(prec) < (mpz_class(1) << 52) ? 0 : -1;
}

// The exact result of op on a = K1/10^p and b = K2/10^p, cut to p decimals, as K/10^p.
mpz_class exact(int op, const mpz_class& k1, const mpz_class& k2, int p) {
    mpq_class a(k1, pow10(p)), b(k2, pow10(p)), r;
    a.canonicalize();
    b.canonicalize();
    switch (op) {
    case ADD: r = a + b; break;
    case SUB: r = a - b; break;
    case MUL: r = a * b; break;
    case DIV: r = a / b; break;
    default: {
        mpz_class rem;
        mpz_tdiv_r(rem.get_mpz_t(), k1.get_mpz_t(), k2.get_mpz_t());
        return rem;
    }
    }
    mpz_class num = r.get_num() * pow10(p), q;
    mpz_tdiv_q(q.get_mpz_t(), num.get_mpz_t(), r.get_den().get_mpz_t());
    return q;
}

// Runs kPairs pairs of every operation at precisions 0, 4 and 9 on a fresh context each; one_pair
// loads a random pair into d1 and d2, runs the slot and returns what went wrong ("" when nothing, or
// "skip" for a pair outside the comparison). At most five failures are shown per operation.
template <class F>
void sweep(uint64_t seed, F one_pair) {
    for (int p : {0, 4, 9}) {
        mini* m = make_ctx(p);
        std::mt19937_64 g(seed + (uint64_t)p);
        for (int op = ADD; op <= MOD; ++op) {
            int bad = 0;
            for (int n = 0; n < kPairs && bad < 5; ++n) {
                std::string why = one_pair(m, op, p, g);
                if (why.empty() || why == "skip") continue;
                ++bad;
                ADD_FAILURE() << kName[op] << " p=" << p << " " << why;
            }
        }
        for (descr_t& d : m->locals) d_release(&d);
        delete m;
    }
}

std::string failure(const std::string& a, const std::string& b, const ::testing::AssertionResult& ok) {
    return ok ? "" : a + " , " + b + ": " + ok.message();
}

}  // namespace

// Mode 2: every operation at p decimals equals the exact decimal result cut to p decimals.
TEST(ArithDifferential, PrecisionModeAgainstRationals) {
    sweep(1000, [](mini* m, int op, int p, std::mt19937_64& g) {
        mpz_class k1 = random_k(g), k2 = random_k(g);
        load(&m->locals[1], k1, p, op == MOD, p, g);
        load(&m->locals[2], k2, p, op == MOD, p, g);
        run(m, kSlot[op][1]);
        return failure(dec(k1, p), dec(k2, p), holds(&m->locals[0], dec(exact(op, k1, k2, p), p)));
    });
}

// An operand of scale d (value K / 10^d) for a run at precision p: a text, or a double when d is at
// most p and the coin says so (MOD: whole doubles only). Its scan state: 0 for a double or a whole
// text within the exact range, -1 for any other text.
int load_scaled(descr_t* d, const mpz_class& k, int scale, int p, bool whole_only, std::mt19937_64& g) {
    // A double only where its scaled value keeps the decimal number (see load).
    if (scale <= p) {
        load(d, k * pow10(p - scale), p, whole_only, p, g);
        if (d->f == df::V_FLT) return 0;
    }
    std::string t = dec(k, scale);
    if (scale > p) set_text(d, t);
    bool is_whole = t.find('.') == std::string::npos;
    return is_whole && abs(k) * pow10(p) < pow10(scale) * (mpz_class(1) << 52) ? 0 : -1;
}

// x cut to p decimals, as K / 10^p.
mpz_class cut(const mpq_class& x, int p) {
    mpz_class num = x.get_num() * pow10(p), q;
    mpz_tdiv_q(q.get_mpz_t(), num.get_mpz_t(), x.get_den().get_mpz_t());
    return q;
}

// The decimal text of a rational that has a finite decimal expansion of at most `scale` places.
std::string dec_q(const mpq_class& x, int scale) { return dec(cut(x, scale), scale); }

// Mode 2 with text operands of up to 2p + 3 decimals, and dividends smaller than their divisors in
// half the pairs. A divisor is taken at p decimals; sums, differences, quotients and products are
// cut to p, except a product beside a whole number, which keeps the text's decimals; a remainder of
// a dividend smaller than the divisor (both at p decimals) is the dividend as it stands.
TEST(ArithDifferential, PrecisionModeLongTextsAgainstRationals) {
    sweep(4000, [](mini* m, int op, int p, std::mt19937_64& g) -> std::string {
        int d1 = (int)(g() % (unsigned)(2 * p + 4)), d2 = (int)(g() % (unsigned)(2 * p + 4));
        mpz_class k1 = random_k(g), k2 = random_k(g);
        mpq_class a(k1, pow10(d1)), b(k2, pow10(d2));
        a.canonicalize();
        b.canonicalize();
        if ((g() & 1) && abs(a) > abs(b)) {
            std::swap(k1, k2);
            std::swap(d1, d2);
            std::swap(a, b);
        }
        mpq_class bp(cut(b, p), pow10(p)), ap(cut(a, p), pow10(p));
        bp.canonicalize();
        ap.canonicalize();
        // A divisor that is zero at p decimals is run-time error 24, outside this comparison.
        if ((op == DIV || op == MOD) && bp == 0) return "skip";
        int s1 = load_scaled(&m->locals[1], k1, d1, p, op == MOD, g);
        int s2 = load_scaled(&m->locals[2], k2, d2, p, op == MOD, g);
        std::string want;
        switch (op) {
        case ADD: want = dec(cut(a + b, p), p); break;
        case SUB: want = dec(cut(a - b, p), p); break;
        case MUL: {
            bool whole_factor = (s1 == 0 && a.get_den() == 1) || (s2 == 0 && b.get_den() == 1);
            want = whole_factor ? dec_q(a * b, d1 + d2) : dec(cut(a * b, p), p);
            break;
        }
        case DIV: want = dec(cut(a / bp, p), p); break;
        default:
            if (abs(ap) < abs(bp)) {
                want = dec_q(a, d1);
            } else {
                mpz_class rem, ka = cut(a, p), kb = cut(b, p);
                mpz_tdiv_r(rem.get_mpz_t(), ka.get_mpz_t(), kb.get_mpz_t());
                want = dec(rem, p);
            }
        }
        run(m, kSlot[op][1]);
        return failure(dec(k1, d1), dec(k2, d2), holds(&m->locals[0], want));
    });
}

// Mode 1: whole operands give the exact whole result; divide cuts at the program's precision while
// both operands are exact numbers and the scaled quotient is inside 2^52, else to a whole number.
TEST(ArithDifferential, TruncatingModeAgainstRationals) {
    sweep(2000, [](mini* m, int op, int p, std::mt19937_64& g) {
        mpz_class k1 = random_k(g), k2 = random_k(g);
        int s1 = load(&m->locals[1], k1, 0, true, p, g);
        int s2 = load(&m->locals[2], k2, 0, true, p, g);
        std::string want = dec(exact(op, k1, k2, 0), 0);
        if (op == DIV) {
            // The long-number quotient works at precision 0.
            mpq_class t(k1 * pow10(p), k2);
            t.canonicalize();
            if (s1 == 0 && s2 == 0 && abs(t) < mpq_class(mpz_class(1) << 52))
                want = dec(exact(DIV, k1 * pow10(p), k2 * pow10(p), p), p);
        }
        run(m, kSlot[op][0]);
        return failure(dec(k1, 0), dec(k2, 0), holds(&m->locals[0], want));
    });
}

// Mode 3: the IEEE result of the C library, bit for bit (MOD while its scaled remainder stays a
// double).
TEST(ArithDifferential, FloatingModeAgainstTheCLibrary) {
    sweep(3000, [](mini* m, int op, int p, std::mt19937_64& g) -> std::string {
        std::uniform_real_distribution<double> mant(-1.0, 1.0);
        double a = std::ldexp(mant(g), (int)(g() % 80) - 40), b = std::ldexp(mant(g), (int)(g() % 80) - 40);
        if (a == 0 || b == 0) return "skip";
        double want = op == ADD ? a + b : op == SUB ? a - b : op == MUL ? a * b : op == DIV ? a / b : std::fmod(a, b);
        if (op == MOD && !(std::fabs(std::floor(m->ctx.p_pow * want)) <= TWO_52)) return "skip";
        st_real(&m->locals[1], a);
        st_real(&m->locals[2], b);
        run(m, kSlot[op][2]);
        const descr_t* d = &m->locals[0];
        if (d->f == df::V_FLT && std::memcmp(&d->r, &want, sizeof want) == 0) return "";
        char buf[160];
        std::snprintf(buf, sizeof buf, "%.17g , %.17g gave %.17g want %.17g", a, b, d->r, want);
        return buf;
    });
}
