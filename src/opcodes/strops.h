// Operand access by letter for the string, dynamic-array, field, matrix and search handlers: a
// handler is a template over its slot's letters, so that one definition serves every operand form of
// a family and the generated slot list (slots_opcodes.h) names each form in one line.
//
// Contract: sources are fetched in word order before the run-time routine runs; a string source is
// handed to a routine that consumes it when TMP (or given back with sd_release when not passed on);
// the result is released and stored only after the routine has returned, then pc moves past every
// operand word.
#pragma once
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include "interp/handler.h"

namespace sop {

// The letters of a slot packed into one constant, first letter lowest: form("vvIccs").
constexpr uint64_t form(const char* s) {
    uint64_t v = 0;
    for (int k = 0; s[k] && k < 8; ++k) v |= (uint64_t)(unsigned char)s[k] << (8 * k);
    return v;
}
constexpr char letter(uint64_t f, int k) { return (char)((f >> (8 * k)) & 0xFF); }
constexpr int nletters(uint64_t f) {
    int n = 0;
    while (n < 8 && letter(f, n)) ++n;
    return n;
}
// Operand words of an instruction: every letter but n and w takes one.
constexpr int nwords(uint64_t f) {
    int n = 0;
    for (int k = 0; k < nletters(f); ++k) n += letter(f, k) != 'n' && letter(f, k) != 'w';
    return n;
}
// Word index of letter k (letters n and w take no word).
constexpr int word_of(uint64_t f, int k) {
    int n = 0;
    for (int j = 0; j < k; ++j) n += letter(f, j) != 'n' && letter(f, j) != 'w';
    return n;
}

// A string source of letter L: a constant (STATIC), a temporary (TMP or borrowed) or a descriptor's
// string (borrowed, or the TMP text _s1_ made).
template <char L>
Q4_HOT sdata_t* str_src(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 's') return op_s(c, w);
    else if constexpr (L == 'z') return op_z(c, w);
    else if constexpr (L == 'v') return rd_str(op_d(c, w));
    else {
        static_assert(L == 'S', "not a string letter");
        return op_S(c, w);
    }
}

// An integer source of letter L, 64 bits.
template <char L>
Q4_HOT int64_t int_src(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 'c') return op_c(w);
    else if constexpr (L == 'i') return op_i(c, w);
    else if constexpr (L == 'x') return *op_x(c, w);
    else if constexpr (L == 't') return rd_int(op_d(c, w));
    else {
        static_assert(L == 'I', "not an integer letter");
        return op_I(c, w);
    }
}

// A descriptor operand of letter L (d local, D any, a reference included).
template <char L>
Q4_HOT descr_t* desc_src(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 'd' || L == 'v' || L == 't') return op_d(c, w);
    else {
        static_assert(L == 'D', "not a descriptor letter");
        return op_D(c, w);
    }
}

// Stores a string result by letter.
template <char L>
Q4_HOT void str_res(interp_ctx_t* c, uint32_t w, sdata_t* s) {
    if constexpr (L == 'v') st_str(op_d(c, w), s);
    else if constexpr (L == 'z') c->stemps[w] = s;
    else {
        static_assert(L == 'S', "not a string result letter");
        st_S(c, w, s);
    }
}

// Stores an integer result by letter.
template <char L>
Q4_HOT void int_res(interp_ctx_t* c, uint32_t w, int64_t v) {
    if constexpr (L == 't') st_int(op_d(c, w), v);
    else if constexpr (L == 'x') st_itemp(c, w, v);
    else {
        static_assert(L == 'I', "not an integer result letter");
        st_I(c, w, v);
    }
}

// Source k of form F read as a string or an integer; its word is found from the letters.
template <uint64_t F, int K>
Q4_HOT sdata_t* S_(interp_ctx_t* c) {
    return str_src<letter(F, K)>(c, op_w(c, word_of(F, K)));
}
template <uint64_t F, int K>
Q4_HOT int64_t I_(interp_ctx_t* c) {
    return int_src<letter(F, K)>(c, op_w(c, word_of(F, K)));
}
// The low 32 bits of an integer source, as the run-time routines take counts and positions.
template <uint64_t F, int K>
Q4_HOT int32_t I32_(interp_ctx_t* c) {
    return (int32_t)(uint32_t)(uint64_t)I_<F, K>(c);
}
template <uint64_t F, int K>
Q4_HOT descr_t* D_(interp_ctx_t* c) {
    return desc_src<letter(F, K)>(c, op_w(c, word_of(F, K)));
}
// The result (letter 0) of form F.
template <uint64_t F>
Q4_HOT void put_str(interp_ctx_t* c, sdata_t* s) {
    str_res<letter(F, 0)>(c, op_w(c, 0), s);
}
template <uint64_t F>
Q4_HOT void put_int(interp_ctx_t* c, int64_t v) {
    int_res<letter(F, 0)>(c, op_w(c, 0), v);
}
// Moves pc past the instruction of form F.
template <uint64_t F>
Q4_HOT void next(interp_ctx_t* c) {
    pc_step(c, nwords(F));
}

// Source k of form F as a routine's parameter of type T takes it: a string or a 32-bit count.
template <uint64_t F, int K, class T>
Q4_HOT T src(interp_ctx_t* c) {
    if constexpr (std::is_same_v<T, sdata_t*>) return S_<F, K>(c);
    else {
        static_assert(std::is_same_v<T, int>, "a routine takes strings and counts");
        return I32_<F, K>(c);
    }
}

template <auto FN, uint64_t F, class R, class... A, size_t... K>
Q4_HOT void call_with(interp_ctx_t* c, R (*)(A...), std::index_sequence<K...>) {
    // A braced list is evaluated from left to right: the sources are fetched in word order.
    std::tuple<A...> args{src<F, (int)K + 1, A>(c)...};
    R r = std::apply(FN, args);
    if constexpr (std::is_same_v<R, sdata_t*>) put_str<F>(c, r);
    else put_int<F>(c, r);
    next<F>(c);
}

// The handler of a slot whose sources are the routine FN's parameters in word order and whose
// result is the routine's (a string or a number).
template <auto FN, uint64_t F>
Q4_HOT void call(interp_ctx_t* c) {
    call_with<FN, F>(c, FN, std::make_index_sequence<nletters(F) - 1>{});
}

}  // namespace sop

// A family's handlers, one per generated line: Q4_OP_<family>(handler, letters) defined as
// Q4_OP_DEFINE(handler, letters, template) by the file that owns the family.
#define Q4_OP_DEFINE(handler, letters, fn) \
    extern "C" void handler(interp_ctx_t* c) { fn<sop::form(letters)>(c); }
// ... or as Q4_OP_CALL(handler, letters, routine) when the handler only calls the routine.
#define Q4_OP_CALL(handler, letters, routine) \
    extern "C" void handler(interp_ctx_t* c) { sop::call<routine, sop::form(letters)>(c); }
