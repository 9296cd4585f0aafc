#include "rt_fixture.h"
#include <cstring>
#include "monitor/gate/gate_codes.h"
#include "runtime/hooks.h"

nb_log g_nb;
jmp_buf g_exit_jb;
int g_exit_code = 0;
int g_exit_calls = 0;

// The test must have called setjmp on g_exit_jb first, and no object needing a destructor may live
// in the frames jumped over. SetUp resets the count but not the code, so read the code only when
// the count is above zero.
void test_exit_routine(int code) {
    g_exit_code = code;
    g_exit_calls++;
    longjmp(g_exit_jb, 1);
}

// Stand-ins of the debugger and the Python bridge in the run time's hook table, recording their
// calls (the error log's records are the gate fake's).
namespace {
int rec_debug_interrupt(int n) {
    g_nb.debug_interrupts.push_back(n);
    return g_nb.debug_result;
}
void rec_debug_on(void) { g_nb.debug_on++; }
int rec_pyfuncexit(int) {
    g_nb.pyfuncexit++;
    return 0;
}
}  // namespace

void RtTest::SetUp() {
    tesk_fake::reset();
    g_nb = nb_log{};
    rt_hooks = rt_hooks_t{};
    rt_hooks.debug_interrupt = rec_debug_interrupt;
    rt_hooks.debug_on = rec_debug_on;
    rt_hooks.pyfuncexit = rec_pyfuncexit;
    g_exit_calls = 0;
    __level = 0;
    for (int i = 0; i < Q4_LEVELS; ++i) {
        __CPid[i] = nullptr;
        __structure[i] = nullptr;
        __call_stack[i] = nullptr;
    }
    __break = 0;
    __sig_num = 0;
    __start_level = -1;
    __statp = nullptr;
    _P_main_init();
    _P_casing(1);
    cs.modname = name;
    cs.precision = 4;
    __call_stack[0] = &cs;
    __CPid[0] = kLevelGate;
    saved_nls_ = _P_nls;
    _P_nls = nls_;
    _P_find_udeci();
}

void RtTest::TearDown() {
    // SetUp does not allocate this record itself, so it is taken from the level table and may be
    // null.
    level_state_t* l = __structure[0];
    if (l) {
        // What a level's end gives back of its state: the message and the @-function choice.
        if (l->pending_msg) str_free(&l->pending_msg);
        if (l->term_prog.name) str_free(&l->term_prog.name);
        _P_mem_free(l);
        __structure[0] = nullptr;
    }
    __call_stack[0] = nullptr;
    __CPid[0] = nullptr;
    _P_nls = saved_nls_;
    rt_hooks = rt_hooks_t{};
    tesk_fake::reset();
}

std::string raw(const std::string& r) {
    std::string o;
    for (char c : r) {
        if (c == '^')
            o += '\xFE';
        else if (c == ']')
            o += '\xFD';
        else if (c == '\\')
            o += '\xFC';
        else
            o += c;
    }
    return o;
}

std::string readable(const std::string& t) {
    std::string o;
    // Unsigned, because a signed char holding 0xFE is negative and would not equal the constant.
    for (unsigned char c : t) {
        if (c == 0xFE)
            o += '^';
        else if (c == 0xFD)
            o += ']';
        else if (c == 0xFC)
            o += '\\';
        else
            o += (char)c;
    }
    return o;
}

sdata_t* T(const std::string& s) {
    sdata_t* r = str_alloc((int)s.size(), sd::TMP);
    if (!s.empty()) std::memcpy(r->s, s.data(), s.size());
    return r;
}

sdata_t* V(const std::string& s) {
    sdata_t* r = str_alloc((int)s.size(), sd::VAR);
    if (!s.empty()) std::memcpy(r->s, s.data(), s.size());
    return r;
}

std::string take_raw(sdata_t* r) {
    std::string s(r->s, (size_t)r->l);
    if (!(r->f & sd::STATIC)) str_free(&r);
    return s;
}

std::vector<int> rt_errors() {
    std::vector<int> v;
    for (auto& c : tesk_fake::calls_with(gate::RT_MESSAGE))
        if (c.args.at(0) == 66) v.push_back((int)c.args.at(1));
    return v;
}

sdata_t* S(const std::string& r) {
    std::string t = raw(r);
    sdata_t* s = str_alloc((int)t.size(), sd::TMP);
    if (!t.empty()) std::memcpy(s->s, t.data(), t.size());
    return s;
}

sdata_t* SV(const std::string& r) {
    sdata_t* s = S(r);
    // The shared empty string keeps its flags; changing them would affect its other users.
    if (s != _str_null) s->f = sd::VAR;
    return s;
}

std::string R(const sdata_t* s) { return readable(std::string(s->s, (size_t)s->l)); }

std::string take(sdata_t* s) {
    std::string r = R(s);
    if (!(s->f & sd::STATIC)) str_free(&s);
    return r;
}

// Replaces the string in *v, which the caller keeps owning. Empty text stores the shared _str_null
// instead of an allocation, and the old string is freed unless it is null or STATIC.
void put_text(sdata_t** v, const std::string& t) {
    sdata_t* old = *v;
    sdata_t* n = _str_null;
    if (!t.empty()) {
        n = str_alloc(int(t.size()), sd::VAR);
        std::memcpy(n->s, t.data(), t.size());
    }
    if (old && !(old->f & sd::STATIC)) str_free(&old);
    *v = n;
}
