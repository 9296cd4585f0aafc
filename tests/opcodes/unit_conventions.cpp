// Handler conventions: typed reads with their in-place conversions, releases, result stores and
// the letters' addressing, on a small hand-built context.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/tesk_fake.h"
#include "monitor/gate/gate_codes.h"
#include "interp/handler.h"

namespace {

std::vector<int64_t> g_errors;     // run-time errors reported (message 66)
std::vector<std::string> g_events; // file holder calls, in order

struct mini {
    interp_ctx_t ctx;
    descr_t locals[4];
    int64_t itemps[20];
    double rtemps[2];
    sdata_t* rstr[2];
    int64_t rflag[2];
    sdata_t* stemps[2];
    descr_t* refs[2];
    int64_t ints[2];
    double reals[1];
    sdata_t* strs[1];
    uint16_t code[16];
};

template <class T>
T* bias(T* p, uintptr_t n) { return (T*)((uintptr_t)p - n * sizeof(T)); }

mini* make_ctx() {
    mini* m = new mini();
    interp_ctx_t* c = &m->ctx;
    c->locals = m->locals;
    c->locals_b = bias(m->locals, 0x8000);
    c->itemps = m->itemps;
    c->rtemps = m->rtemps;
    c->rtemp_str = m->rstr;
    c->rtemp_flag = m->rflag;
    c->stemps = m->stemps;
    c->refs = m->refs;
    c->ci_b = bias(m->ints, 0x4000);
    c->cr_b = bias(m->reals, 0x4000);
    c->cs_b = bias(m->strs, 0x4000);
    c->ibase[0] = c->itemps;
    c->ibase[1] = c->ci_b;
    c->rbase[0] = c->rtemps;
    c->rbase[1] = c->cr_b;
    c->sbase[0] = c->stemps;
    c->sbase[1] = c->cs_b;
    c->dbase[2] = c->locals_b;
    c->precision = 4;
    c->pc = m->code;
    c->fast = 1;
    return m;
}

sdata_t* tmp_str(const char* t) {
    sdata_t* s = str_alloc((int)std::strlen(t), sd::TMP);
    std::memcpy(s->s, t, std::strlen(t));
    return s;
}

std::string text(const sdata_t* s) { return std::string(s->s, (size_t)s->l); }

void run(mini* m, std::initializer_list<uint16_t> words) {
    std::copy(words.begin(), words.end(), m->code);
    m->ctx.pc = m->code;
    interp_func[m->code[0]](&m->ctx);
}

}  // namespace

namespace {
// The file holder count's gate entries (gate::OPEN_HOLDER, gate::CLOSE_HOLDER) take the file reference
// (flag word, modulo, base); the events name a file by its modulo word.

std::string holder_event(const char* what, const tesk_fake::call& c) {
    return std::string(what) + " " + std::to_string(tesk_fake::arg_ptr<int32_t>(c, 0)[1]);
}

// Starts recording run-time errors and file holder calls afresh.
void watch_gate() {
    g_errors.clear();
    g_events.clear();
    tesk_fake::reset();
    tesk_fake::on(gate::RT_MESSAGE, [](const tesk_fake::call& c) {
        if (c.args.at(0) == 66) g_errors.push_back((int64_t)c.args.at(1));
        return 0;
    });
    tesk_fake::on(gate::OPEN_HOLDER, [](const tesk_fake::call& c) {
        g_events.push_back(holder_event("openinc", c));
        return 0;
    });
    tesk_fake::on(gate::CLOSE_HOLDER, [](const tesk_fake::call& c) {
        g_events.push_back(holder_event("close", c));
        return 0;
    });
}
}  // namespace

TEST(Reads, IntegerReadConvertsAFloatInPlace) {
    descr_t d{};
    d.f = df::V_FLT;
    d.r = 7.9;
    EXPECT_EQ(rd_int(&d), 7);
    EXPECT_EQ(d.f, df::V_INT);
    d.f = df::V_FLT;
    d.r = -7.9;
    EXPECT_EQ(rd_int(&d), -7);
    d.f = df::V_FLT | df::NCOM;
    d.r = 1e300;
    EXPECT_EQ(rd_int(&d), INT64_MIN);
    EXPECT_EQ(d.f, df::V_INT);   // bit 31 cleared by the conversion
    d.f = df::V_FLT;
    d.r = NAN;
    EXPECT_EQ(rd_int(&d), INT64_MIN);
}

TEST(Reads, StringReadAsIntegerIsScannedOnce) {
    descr_t d{};
    d.p = tmp_str("12");
    d.p->f = sd::VAR;
    d.f = df::V_STR;
    EXPECT_EQ(rd_int(&d), 12);
    EXPECT_EQ(d.f, 0x505);
    d.p->s[0] = '9';   // a second read does not scan again
    EXPECT_EQ(rd_int(&d), 12);
    // A string with a cached integer read as a real is scanned, not converted.
    d.p->s[0] = '1';
    scan_rec_t rec{};
    EXPECT_EQ(rd_real(&d, &rec, 4), 12.0);
    EXPECT_EQ(d.f & df::FLT, 0);
    str_free(&d.p);
}

TEST(Reads, RealReadConvertsAPlainInteger) {
    descr_t d{};
    d.f = df::V_INT;
    d.i = 3;
    scan_rec_t rec{};
    EXPECT_EQ(rd_real(&d, &rec, 4), 3.0);
    EXPECT_EQ(d.f, df::V_FLT);
}

TEST(Reads, TruthValues) {
    descr_t d{};
    d.f = df::V_INT;
    d.i = 4294967296LL;
    EXPECT_EQ(rd_truth(&d), 4294967296LL);   // the conversions keep the value
    d.f = df::V_FLT;
    d.r = NAN;
    EXPECT_EQ(rd_truth(&d), 1);
    d.r = 0.0;
    EXPECT_EQ(rd_truth(&d), 0);
    mini* m = make_ctx();
    m->locals[0].f = df::V_INT;
    m->locals[0].i = 4294967296LL;
    EXPECT_EQ(op_B(&m->ctx, 0x8000), 1);       // the B letter gives 1 or 0
    m->itemps[1] = 4294967296LL;
    EXPECT_EQ(op_B(&m->ctx, 1), 1);
    delete m;
}

TEST(Reads, UnassignedReadsReportError10) {
    watch_gate();
    descr_t d{};
    EXPECT_EQ(rd_int(&d), 0);
    sdata_t* s = rd_str(&d);
    EXPECT_EQ(text(s), "0");
    EXPECT_EQ(g_errors, (std::vector<int64_t>{10, 10}));
}

TEST(Stores, StringStoreAdoptsTemporariesAndCopiesTheRest) {
    descr_t d{};
    sdata_t* t = tmp_str("abc");
    st_str(&d, t);
    EXPECT_EQ(d.p, t);
    EXPECT_EQ(t->f, sd::VAR);
    EXPECT_EQ(d.f, df::V_STR);
    st_str(&d, t);   // its own string: kept, nothing freed
    EXPECT_EQ(d.p, t);
    sdata_t* k = _cs_("constant");
    k->f = sd::STATIC;
    st_str(&d, k);
    EXPECT_NE(d.p, k);
    EXPECT_EQ(text(d.p), "constant");
    EXPECT_EQ(d.p->f, sd::VAR);
    EXPECT_EQ(k->f, sd::STATIC);
    str_free(&d.p);
    k->f = sd::TMP;
    str_free(&k);
}

TEST(Stores, DescriptorCopyOrderForFiles) {
    watch_gate();
    descr_t s{}, t{};
    s.f = df::FILE | df::aFILE;
    s.i = 1;
    t.f = df::FILE | df::aFILE;
    t.i = 2;
    _P_copy_descr(&s, &s);   // onto itself: nothing
    EXPECT_TRUE(g_events.empty());
    _P_copy_descr(&t, &s);
    EXPECT_EQ(g_events, (std::vector<std::string>{"openinc 1", "close 2"}));
    EXPECT_EQ(t.i, 1);
    EXPECT_EQ(t.f, s.f);
}

TEST(Stores, IntegerTemporaryStatusWords) {
    mini* m = make_ctx();
    m->ctx.itemp_status[15] = 1;
    st_itemp(&m->ctx, 15, 4);
    EXPECT_EQ(m->ctx.itemp_status[15], 0);
    st_itemp(&m->ctx, 16, 5);   // no status word beyond 15
    EXPECT_EQ(m->itemps[16], 5);
    delete m;
}

TEST(Letters, ReferencesAndOptionalTemporaries) {
    mini* m = make_ctx();
    descr_t other{};
    m->refs[1] = &other;
    EXPECT_EQ(op_D(&m->ctx, 0x0001), &other);      // a reference slot, not a temporary
    EXPECT_EQ(op_D(&m->ctx, 0x8002), &m->locals[2]);
    EXPECT_EQ(op_o(&m->ctx, 0xFFFF), nullptr);
    EXPECT_EQ(op_o(&m->ctx, 0x8000), nullptr);
    EXPECT_EQ(op_o(&m->ctx, 3), &m->itemps[3]);
    m->code[0] = 6;
    m->ctx.pc = m->code + 4;
    EXPECT_EQ(op_l(&m->ctx, 0xFFFE), m->code + 2);   // two words before the opcode word
    EXPECT_EQ(op_l(&m->ctx, 0), m->code + 4);
    delete m;
}

// Typed operations at the handler level.
TEST(Typed, HostResultSlotsOfIntegerTemporaries) {
    mini* m = make_ctx();
    interp_ctx_t* c = &m->ctx;
    m->itemps[2] = 77;
    c->params[18].f = df::V_STR;
    c->params[18].p = _cs_("whole result");
    c->params[18].p->f = sd::VAR;
    c->itemp_status[2] = 1;
    run(m, {1391, 0x8000, 2});   // cvt_id tx
    EXPECT_EQ(c->pc, m->code + 3);
    EXPECT_EQ(m->locals[0].f, df::V_STR);
    EXPECT_NE(m->locals[0].p, c->params[18].p);
    EXPECT_EQ(text(m->locals[0].p), "whole result");
    EXPECT_EQ(c->itemp_status[2], 0);
    run(m, {1391, 0x8000, 2});   // the status is gone: the plain integer
    EXPECT_EQ(m->locals[0].f, df::V_INT);
    EXPECT_EQ(m->locals[0].i, 77);
    // cvt_is zx takes the entry's string itself.
    c->itemp_status[2] = 1;
    run(m, {2059, 1, 2});
    EXPECT_EQ(m->stemps[1], c->params[18].p);
    // All 64 bits of an integer temporary make its string.
    m->itemps[3] = 4294967296LL + 7;
    run(m, {2059, 0, 3});
    EXPECT_EQ(text(m->stemps[0]), "4294967303");
    str_free(&m->stemps[0]);
    // cvt_ir yx reads the entry's string with its decimal text.
    c->itemp_status[2] = 1;
    str_free(&c->params[18].p);
    c->params[18].p = _cs_("12.5");
    c->params[18].p->f = sd::VAR;
    run(m, {2058, 1, 2});
    EXPECT_EQ(m->rtemps[1], 12.5);
    EXPECT_EQ(m->rflag[1], -1);
    ASSERT_NE(m->rstr[1], nullptr);
    EXPECT_EQ(text(m->rstr[1]), "12.5");
    str_free(&c->params[18].p);
    str_free(&m->locals[0].p);
    delete m;
}

TEST(Typed, TruthConversions) {
    mini* m = make_ctx();
    m->locals[0].f = df::V_INT;
    m->locals[0].i = 5;
    run(m, {2092, 1, 0x8000});   // cvt_db xD
    EXPECT_EQ(m->itemps[1], 5);
    m->locals[1].f = df::V_FLT;
    m->locals[1].r = 0.5;
    run(m, {2092, 1, 0x8001});
    EXPECT_EQ(m->itemps[1], 1);
    m->rtemps[0] = NAN;
    run(m, {2093, 2, 0});        // cvt_rb xy
    EXPECT_EQ(m->itemps[2], 1);
    delete m;
}

TEST(Typed, RealStoreOfADecimalTextAndNegativeValues) {
    mini* m = make_ctx();
    interp_ctx_t* c = &m->ctx;
    sdata_t* t = _cs_("12.5");
    t->f = sd::VAR;   // owned elsewhere: copied
    m->rtemps[0] = -12.5;
    m->rstr[0] = t;
    m->rflag[0] = -1;
    run(m, {2075, 0x8000, 0});   // let_dr ndy
    EXPECT_EQ(m->locals[0].f, df::V_STR);
    EXPECT_EQ(text(m->locals[0].p), "-12.5");
    EXPECT_EQ(m->locals[0].r, -12.5);
    EXPECT_EQ(c->pc, m->code + 3);
    // A real constant: the double only.
    m->reals[0] = 2.25;
    run(m, {1421, 0x8000, 0x4000});
    EXPECT_EQ(m->locals[0].f, df::V_FLT);
    EXPECT_EQ(m->locals[0].r, 2.25);
    t->f = sd::TMP;
    str_free(&t);
    delete m;
}

TEST(Stores, StringTargetsAndSelectLists) {
    descr_t d{};
    d.f = df::V_INT;
    d.i = 3;
    sdata_t** pp = st_str_target(&d);
    EXPECT_EQ(*pp, _str_null);
    EXPECT_EQ(d.f, df::V_STR);
    sdata_t* s = _cs_("abc");
    s->f = sd::VAR;
    s->r = 77;
    d.p = s;
    pp = st_str_target(&d);
    EXPECT_EQ(*pp, s);        // the block is kept for the routine to fill
    EXPECT_EQ(s->r, 0);       // with its hint reset
    sdata_t* list = _cs_("id1\xFEid2");
    st_sel(&d, list);         // the old string is released, the list taken over
    EXPECT_EQ(d.f, df::V_SEL);
    EXPECT_EQ(d.p, list);
    EXPECT_EQ(list->f, sd::VAR);
    // A select list made a string target is released fully: the routine starts from the empty
    // string, and nothing of the list is left behind.
    pp = st_str_target(&d);
    EXPECT_EQ(*pp, _str_null);
    EXPECT_EQ(d.f, df::V_STR);
    sd_release(_cs_("tmp"));      // a TMP operand is freed
    sd_release(_str_null);        // a constant is left alone
}
