/*
 * Gives each test a level 0 of its own: a zeroed level record pointing at the character tables, a
 * call record and a number-format table, with the gate fake recording calls. The casing is set
 * once the tables are in place, and _P_find_udeci runs after _P_nls is switched. TearDown clears
 * the global pointers, since they refer to memory that ends with the fixture.
 */
#include "monitor/gate_codes.h"
#include "rtlib_fixture.h"
#include <cstring>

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

std::string take(sdata_t* r) {
    std::string s(r->s, (size_t)r->l);
    // STATIC strings are shared and must not be freed.
    if (!(r->f & sd::STATIC)) str_free(&r);
    return s;
}

std::string M(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '^') o += '\xFE';
        else if (c == ']') o += '\xFD';
        else if (c == '\\') o += '\xFC';
        else o += c;
    }
    return o;
}

std::vector<int> rt_errors() {
    std::vector<int> v;
    for (auto& c : tesk_fake::calls_with(gate::RT_MESSAGE))
        if (c.args.at(0) == 66) v.push_back((int)c.args.at(1));
    return v;
}

void RtLib::SetUp() {
    tesk_fake::reset();
    __level = 0;
    ls_ = (level_state_t*)_P_mem_calloc(sizeof(level_state_t));
    __structure[0] = ls_;
    ls_->std_tbl = _chars_std;
    ls_->flp_tbl = _chars_flp;
    ls_->upr_tbl = _chars_upr;
    _P_casing(1);
    cs_ = call_stack_t{};
    __call_stack[0] = &cs_;
    __CPid[0] = (void*)0x1234;
    saved_nls_ = _P_nls;
    _P_nls = nls_;
    _P_find_udeci();
}

void RtLib::TearDown() {
    __structure[0] = nullptr;
    _P_mem_free(ls_);
    __call_stack[0] = nullptr;
    __CPid[0] = nullptr;
    _P_nls = saved_nls_;
    tesk_fake::reset();
}
