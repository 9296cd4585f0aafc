// MATCH: a direct pass over fixed-count items, an automaton from the first zero count on.
#include "runtime/match.h"
#include <cstring>
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

// Decides whether a whole text fits a pattern of counted character classes and literals, with
// literals compared through the fold table. _P_match_ walks text and pattern side by side while
// each item takes a known number of bytes, and at the first zero count hands the rest to
// _match_nfa_. There build turns the pattern into a table of 4-byte states, and _run_match_nfa_
// follows all possible states through the text at once. The table starts in a caller's buffer and
// may move to the heap, so it is freed only when it differs from that buffer.
constexpr unsigned char SKIP = 0x40;
constexpr unsigned char STOP = 0xFF;
// State 0 holds the accepting state's number in 16 bits.
constexpr int64_t MAX_STATES = 0xFFFF;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Class mask of a code letter, 0 when it is none.
inline unsigned char code_mask(unsigned char c) {
    switch (_chars_upr[c]) {
        case 'A': return 0x06;
        case 'N': return 0x01;
        case 'X': return 0x80;
    }
    return 0;
}

inline bool in_class(unsigned char c, unsigned char mask) {
    return mask == 0x80 ? true : (_chars_classes[c] & mask) != 0;
}

// State k is the four bytes at tab + 4 * k: a 0, the class mask on which it stays, then the
// literal byte and the class mask on which it steps to k + 1. i is the state whose step the next
// pattern item sets.
struct nfa_builder {
    unsigned char* buf20;
    unsigned char* tab;
    int64_t cap;
    int64_t i;
    int64_t fixed_limit;  // most one-byte items that can still match the text
    int64_t fixed;        // one-byte items so far
    bool over;            // more one-byte items than the text has bytes: no match possible
};

// Makes state k exist (loop mask given, no step yet).
bool new_state(nfa_builder& b, int64_t k, unsigned char loop) {
    if (k + 1 >= MAX_STATES) return false;
    while (k + 1 >= b.cap) b.tab = _grow_match_states(b.buf20, b.tab, &b.cap);
    // Taken after the growth loop because growing can move the table; such a pointer is good only
    // until the next new_state call.
    unsigned char* s = b.tab + 4 * k;
    s[0] = 0;
    s[1] = loop;
    s[2] = STOP;
    s[3] = 0;
    return true;
}

// Counts n one-byte items; false when the text is too short for them or the table too large.
bool count_fixed(nfa_builder& b, int64_t n) {
    b.fixed += n;
    // over is set only here, which lets _match_nfa_ tell a text that is too short from a bad code
    // letter or too many states.
    if (b.fixed > b.fixed_limit) {
        b.over = true;
        return false;
    }
    // Turns down an oversized count before build starts adding its states one by one.
    return b.i + n + 1 < MAX_STATES;
}

inline void set_step(nfa_builder& b, int64_t k, unsigned char byte, unsigned char mask) {
    unsigned char* s = b.tab + 4 * k;
    s[2] = byte;
    s[3] = mask;
}

// Builds into b; returns false for a bad code letter (b.over set when the state limit was passed).
bool build(nfa_builder& b, const unsigned char* pat, int64_t plen) {
    const unsigned char* F = _P_fold_table();
    b.i = 1;
    if (!new_state(b, 1, 0)) return false;
    int64_t k = 0;
    while (k < plen) {
        unsigned char c = pat[k];
        if (is_digit(c)) {
            int64_t n = 0;
            while (k < plen && is_digit(pat[k])) {
                // The count stops growing once it reaches MAX_STATES, so a long run of digits
                // cannot overflow: 99999999 stays at 99999, still over the limit.
                if (n < MAX_STATES) n = n * 10 + (pat[k] - '0');
                ++k;
            }
            unsigned char m = k < plen ? code_mask(pat[k]) : 0;
            if (!m) return false;
            ++k;
            if (n == 0) {
                // A zero count leaves the current state without taking a byte and adds one that
                // stays put on each byte of the class. 0N0A gives state 1 skipping to 2, which
                // loops on N and skips to 3, which loops on A; 4 accepts.
                set_step(b, b.i, STOP, SKIP);
                if (!new_state(b, b.i + 1, m)) return false;
                b.i += 1;
            } else {
                if (!count_fixed(b, n)) return false;
                for (int64_t j = 0; j < n; ++j) {
                    set_step(b, b.i, STOP, m);
                    if (!new_state(b, b.i + 1, 0)) return false;
                    b.i += 1;
                }
            }
        } else if (c == '"' || c == '\'') {
            ++k;
            while (k < plen && pat[k] != c) {
                if (!count_fixed(b, 1)) return false;
                set_step(b, b.i, F[pat[k]], 0);
                if (!new_state(b, b.i + 1, 0)) return false;
                b.i += 1;
                ++k;
            }
            if (k < plen) ++k;  // the closing quote
        } else {
            if (!count_fixed(b, 1)) return false;
            set_step(b, b.i, F[c], 0);
            if (!new_state(b, b.i + 1, 0)) return false;
            b.i += 1;
            ++k;
        }
    }
    // The last state steps only on STOP, which the run supplies after the text's final byte.
    set_step(b, b.i, STOP, 0);
    if (!new_state(b, b.i + 1, 0)) return false;
    int64_t acc = b.i + 1;
    b.tab[2] = (unsigned char)(acc >> 8);
    b.tab[3] = (unsigned char)acc;
    return true;
}

inline int64_t accepting(const unsigned char* tab) { return ((int64_t)tab[2] << 8) | tab[3]; }

// Adds s and every state reachable from it through SKIP steps, so a set is complete before the
// next byte is read. A state already in the set ends the walk, as its followers were added with
// it.
void enter(unsigned char* set, const unsigned char* tab, int64_t s, int64_t acc) {
    while (s <= acc && !set[s]) {
        set[s] = 1;
        if (tab[4 * s + 3] != SKIP) break;
        ++s;
    }
}

}  // namespace

extern "C" {

unsigned char* _grow_match_states(unsigned char* buf20, unsigned char* table, int64_t* capacity) {
    int64_t cap = *capacity;
    unsigned char* t;
    // The first growth copies out of buf20, which stays the caller's; later ones extend the heap
    // block. Either way the new half is zeroed.
    if (table == buf20) {
        t = (unsigned char*)_P_mem_calloc((size_t)(8 * cap));
        std::memcpy(t, buf20, (size_t)(4 * cap));
    } else {
        t = (unsigned char*)_P_mem_realloc(table, (size_t)(8 * cap));
        std::memset(t + 4 * cap, 0, (size_t)(4 * cap));
    }
    *capacity = 2 * cap;
    return t;
}

unsigned char* _build_match_nfa_(unsigned char* buf20, const unsigned char* pat, int64_t plen) {
    nfa_builder b{buf20, buf20, MATCH_INITIAL_STATES, 1, MAX_STATES, 0, false};
    bool ok = build(b, pat, plen);
    if (!ok) {
        if (b.tab != buf20) _P_mem_free(b.tab);
        return nullptr;
    }
    return b.tab;
}

int _run_match_nfa_(const unsigned char* tab, const unsigned char* text, int64_t len) {
    const unsigned char* F = _P_fold_table();
    int64_t acc = accepting(tab);
    unsigned char* cur = (unsigned char*)_P_mem_calloc((size_t)(acc + 1));
    unsigned char* next = (unsigned char*)_P_mem_calloc((size_t)(acc + 1));
    enter(cur, tab, 1, acc);
    int result = 0;
    // Runs one round more than the text has bytes: the last one feeds STOP, and only what it puts
    // in next decides the result.
    for (int64_t pos = 0; pos <= len; ++pos) {
        unsigned char c = pos < len ? F[text[pos]] : STOP;
        unsigned char k = _chars_classes[c];
        bool any = false;
        // State 1 is left out. The pattern must begin with a zero count, as it does when _P_match_
        // calls, so entering state 1 has already put state 2 in the set.
        for (int64_t s = acc - 1; s >= 2; --s) {
            if (!cur[s]) continue;
            const unsigned char* st = tab + 4 * s;
            if (st[1] & k) enter(next, tab, s, acc), any = true;
            if ((st[3] & k) || c == st[2]) enter(next, tab, s + 1, acc), any = true;
        }
        if (pos == len) {
            result = next[acc] ? 1 : 0;
            break;
        }
        if (!any) break;
        unsigned char* t = cur;
        cur = next;
        next = t;
        std::memset(next, 0, (size_t)(acc + 1));
    }
    _P_mem_free(cur);
    _P_mem_free(next);
    return result;
}

int _match_nfa_(const unsigned char* text, int64_t len, const unsigned char* pat, int64_t plen) {
    unsigned char buf[4 * MATCH_INITIAL_STATES];
    std::memset(buf, 0, sizeof buf);
    // Each item of a fixed count or literal consumes one byte: a pattern with more of them than
    // the text has bytes can never match, and its table is not built.
    nfa_builder b{buf, buf, MATCH_INITIAL_STATES, 1, len, 0, false};
    bool ok = build(b, pat, plen);
    if (!ok) {
        if (b.tab != buf) _P_mem_free(b.tab);
        if (b.over) {
            // Check the rest of the pattern for a bad code letter before answering "no match".
            for (int64_t k = 0; k < plen; ++k) {
                unsigned char c = pat[k];
                if (c == '"' || c == '\'') {
                    ++k;
                    while (k < plen && pat[k] != c) ++k;
                } else if (is_digit(c)) {
                    while (k < plen && is_digit(pat[k])) ++k;
                    // k stops on the code letter, and the loop's own increment then passes it.
                    if (k >= plen || !code_mask(pat[k])) return -1;
                }
            }
            return 0;
        }
        return -1;
    }
    int r = _run_match_nfa_(b.tab, text, len);
    if (b.tab != buf) _P_mem_free(b.tab);
    return r;
}

int _P_match_(sdata_t* s, sdata_t* pattern) {
    const unsigned char* F = _P_fold_table();
    const unsigned char* t = (const unsigned char*)s->s;
    const unsigned char* p = (const unsigned char*)pattern->s;
    int64_t n = s->l, m = pattern->l;
    int64_t i = 0, k = 0;
    int result = -2;  // undecided
    while (k < m && result == -2) {
        unsigned char c = p[k];
        if (is_digit(c)) {
            int64_t start = k;
            int64_t cnt = 0;
            while (k < m && is_digit(p[k])) {
                // Stops once the count exceeds the text length, which is enough to fail the item
                // below and prevents overflow: with 3 bytes of text, 1000 stays at 10.
                if (cnt <= n) cnt = cnt * 10 + (p[k] - '0');
                ++k;
            }
            if (cnt == 0) {
                // k - 1 is the last zero of the count, so 000N reaches the automaton as 0N. Its
                // answer covers all the remaining text and pattern.
                int r = _match_nfa_(t + i, n - i, p + (k - 1), m - (k - 1));
                (void)start;
                if (r < 0) {
                    result = -1;
                } else
                    result = r;
                break;
            }
            unsigned char mask = k < m ? code_mask(p[k]) : 0;
            if (!mask) {
                result = -1;
                break;
            }
            ++k;
            if (cnt > n - i) {
                result = 0;
                break;
            }
            for (int64_t j = 0; j < cnt; ++j)
                if (!in_class(t[i + j], mask)) {
                    result = 0;
                    break;
                }
            if (result == -2) i += cnt;
        } else if (c == '"' || c == '\'') {
            ++k;
            while (k < m && p[k] != c) {
                if (i >= n || F[t[i]] != F[p[k]]) {
                    result = 0;
                    break;
                }
                ++i;
                ++k;
            }
            if (result == -2 && k < m) ++k;
        } else {
            if (i >= n || F[t[i]] != F[c]) {
                result = 0;
                break;
            }
            ++i;
            ++k;
        }
    }
    // The pattern is used up here, and a match needs the text used up too: ABC against 2A stops at
    // i = 2 of 3 and fails.
    if (result == -2) result = i == n ? 1 : 0;
    // The release waits until here because t and p point into the strings; one string serving as
    // both operands is released once.
    if (pattern != s) sd_release(pattern);
    sd_release(s);
    if (result < 0) {
        _P_err_num(19);
        result = 0;
    }
    return result;
}

}  // extern "C"
