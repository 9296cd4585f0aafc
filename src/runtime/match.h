// Pattern matching of the BASIC MATCH operator (_P_match_ itself is declared in runtime/compare.h):
// a direct pass over fixed-count items and, from the first item of any count on, a small
// nondeterministic automaton of 4-byte states.
#pragma once
#include <cstdint>
#include "q4/sdata.h"

extern "C" {

// 1 match, 0 no match, -1 bad pattern (a count not followed by A, N or X).
int _match_nfa_(const unsigned char* text, int64_t len, const unsigned char* pat, int64_t plen);
// Builds the automaton into the caller's 20-state buffer (80 bytes, zeroed), or into a heap block
// when it outgrows it; null for a bad code letter or a pattern of more than 65,534 states (the
// accepting state's number is kept in 16 bits).
unsigned char* _build_match_nfa_(unsigned char* buf20, const unsigned char* pat, int64_t plen);
int _run_match_nfa_(const unsigned char* states, const unsigned char* text, int64_t len);
unsigned char* _grow_match_states(unsigned char* buf20, unsigned char* table, int64_t* capacity);

}  // extern "C"

constexpr int MATCH_INITIAL_STATES = 20;
