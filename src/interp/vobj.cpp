// Object modules: the two checksums, verification (with the byte-order conversion of a module
// written in the other order) and relocation.
//
// Besides the checksums and the version, verification checks everything that the interpreter later
// indexes without a test: every area lies inside the module (when its size is known), every opcode
// names a filled slot, every operand word lies inside the area its letter and space select, every
// branch and label lands on an instruction of the code, and the entries of the string, array,
// named-COMMON, argument-kind, line and symbol tables stay within the module's own counts. A damaged
// module is refused before it runs instead of reading or writing outside its frame.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "interp/interp.h"

namespace {

constexpr int64_t MAX_COUNT = 1 << 24;   // bound of every count a header may give

inline uint32_t ld32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void st32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t ld16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void swap16_at(void* p) {
    uint16_t v = ld16(p);
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}
inline void swap32_at(void* p) { st32(p, __builtin_bswap32(ld32(p))); }
inline void swap64_at(void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline int line_pages(const objhdr_t* h) { return (h->code_len >> 17) + 1; }

// Field of record k of a table of records of type R at base + off. The tables of a module from
// outside need not be aligned, so records are read through byte offsets, never through an R*.
#define VOBJ_FIELD(R, base, off, k, field) ld32((const char*)(base) + (off) + (int64_t)sizeof(R) * (k) + offsetof(R, field))

// Module geometry, checked before any table is read or converted.
struct geom {
    char* base;        // header
    size_t nbytes;     // 0: unknown
    int64_t nstemps;   // string temporaries once the frame is laid out
};

bool in_module(const geom& g, int64_t off, int64_t len) {
    if (off < VOBJ_HDR_BYTES || len < 0) return false;
    if (g.nbytes == 0) return true;
    return off + len <= (int64_t)g.nbytes;
}

int check_layout(const objhdr_t* h, const geom& g) {
    const int32_t counts[] = {h->common_size, h->nlocals, h->nrefs,   h->refs_bytes, h->nitemps,
                              h->itemps_bytes, h->nrtemps, h->nstemps, h->stemps_bytes, h->ncalls,
                              h->calls_bytes, h->nstrs,  h->nreals,   h->nints,  h->narrs,
                              h->arr_bytes,   h->nncom,  h->nlabels,  h->nlines, h->nsyms,
                              h->frame_bytes, h->code_len};
    for (int32_t c : counts)
        if (c < 0 || c > MAX_COUNT) return vobj_err::TRUNCATED;
    if (h->precision < 0 || h->precision > 9) return vobj_err::TRUNCATED;
    if ((h->code_len & 1) || (h->code_off & 1)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->code_off, h->code_len)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->str_off, 4 * (int64_t)h->nstrs)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->real_off, 8 * (int64_t)h->nreals)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->int_off, 4 * (int64_t)h->nints)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->arr_off, 16 * (int64_t)h->narrs)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->ncom_off, 8 * (int64_t)h->nncom)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->label_off, 4 * (int64_t)h->nlabels)) return vobj_err::TRUNCATED;
    if (!in_module(g, h->line_off, 4 * (int64_t)line_pages(h) + 2 * (int64_t)h->nlines))
        return vobj_err::TRUNCATED;
    if (!in_module(g, h->sym_off, 12 * (int64_t)h->nsyms)) return vobj_err::TRUNCATED;
    if (h->nargs > 0) {
        if (!in_module(g, h->argkinds_off, 1)) return vobj_err::TRUNCATED;
        // The kinds end at a byte that is neither D nor A; they fill reference slots.
        int64_t k = 0;
        for (;; ++k) {
            if (!in_module(g, h->argkinds_off + k, 1)) return vobj_err::TRUNCATED;
            char c = g.base[h->argkinds_off + k];
            if (c != 'D' && c != 'A') break;
            if (k >= h->nrefs) return vobj_err::TABLE;
        }
    }
    return vobj_err::OK;
}

// String block k (after the offset table is native).
int64_t str_block_off(const objhdr_t* h, const char* base, int k) {
    int64_t table_end = (int64_t)h->str_off + 4 * (int64_t)h->nstrs;
    return table_end + (int64_t)ld32(base + h->str_off + 4 * k);
}

int check_strings(const objhdr_t* h, const geom& g, bool swapped) {
    for (int k = 0; k < h->nstrs; ++k) {
        char* ent = g.base + h->str_off + 4 * k;
        if (swapped) swap32_at(ent);
        int64_t off = str_block_off(h, g.base, k);
        if (!in_module(g, off, 16)) return off < VOBJ_HDR_BYTES ? vobj_err::TABLE : vobj_err::TRUNCATED;
        char* b = g.base + off;
        if (swapped) {
            swap32_at(b);
            swap32_at(b + 4);
            swap32_at(b + 8);
            swap16_at(b + 12);
            swap16_at(b + 14);
        }
        int32_t len = (int32_t)ld32(b);
        if (len < 0) return vobj_err::TABLE;
        if (!in_module(g, off + 16, len)) return vobj_err::TRUNCATED;
    }
    return vobj_err::OK;
}

void swap_tables(objhdr_t* h, char* base) {
    for (int k = 0; k < h->nreals; ++k) swap64_at(base + h->real_off + 8 * k);
    for (int k = 0; k < h->nints; ++k) swap32_at(base + h->int_off + 4 * k);
    for (int k = 0; k < 4 * h->narrs; ++k) swap32_at(base + h->arr_off + 4 * k);
    for (int k = 0; k < 2 * h->nncom; ++k) swap32_at(base + h->ncom_off + 4 * k);
    for (int k = 0; k < h->nlabels; ++k) swap32_at(base + h->label_off + 4 * k);
    int pages = line_pages(h);
    for (int k = 0; k < pages; ++k) swap32_at(base + h->line_off + 4 * k);
    for (int k = 0; k < h->nlines; ++k) swap16_at(base + h->line_off + 4 * pages + 2 * k);
    for (int k = 0; k < 3 * h->nsyms; ++k) swap32_at(base + h->sym_off + 4 * k);
}

// Walks the code: converts each instruction when swapped, and marks instruction starts.
int walk_code(objhdr_t* h, char* base, bool swapped, uint8_t* starts, int64_t* at) {
    uint16_t* code = (uint16_t*)(base + h->code_off);
    int64_t nwords = h->code_len / 2;
    int64_t i = 0;
    while (i < nwords) {
        *at = i;
        if (swapped) swap16_at(code + i);
        uint32_t op = ld16(code + i);
        if (!interp_slot_filled(op)) return vobj_err::CODE;
        if (starts) starts[i] = 1;
        const char* fmt = interp_format(op);
        int64_t k = i + 1;
        for (const char* f = fmt; *f; ++f) {
            if (*f == 'n' || *f == 'w') continue;
            int words = *f == 'W' ? 2 : 1;
            if (k + words > nwords) return vobj_err::CODE;
            if (swapped) {
                if (words == 2)
                    swap32_at(code + k);
                else
                    swap16_at(code + k);
            }
            k += words;
        }
        i = k;
    }
    *at = -1;
    return vobj_err::OK;
}

struct limits {
    int64_t nitemps, nints, nlocals, ncommon, nrtemps, nreals, nstemps, nstrs, nrefs, narrs, nlabels;
};

bool space_ok(uint32_t w, int64_t n0, int64_t n1, const limits& L) {
    switch (w >> opw::SHIFT) {
    case 0: return w < n0;
    case 1: return w - opw::CONST < n1;
    case 2: return w - opw::LOCAL < L.nlocals;
    default: return w - opw::COMMON < L.ncommon;
    }
}

int check_operands(objhdr_t* h, char* base, const uint8_t* starts, int64_t* at) {
    uint16_t* code = (uint16_t*)(base + h->code_off);
    int64_t nwords = h->code_len / 2;
    limits L{h->nitemps, h->nints, h->nlocals, h->common_size, h->nrtemps, h->nreals,
             h->nstemps > h->nrtemps ? h->nstemps : h->nrtemps, h->nstrs, h->nrefs, h->narrs, h->nlabels};
    for (int64_t i = 0; i < nwords;) {
        *at = i;
        const char* fmt = interp_format(ld16(code + i));
        int64_t k = i + 1;
        for (const char* f = fmt; *f; ++f) {
            char c = *f;
            if (c == 'n' || c == 'w') continue;
            uint32_t w = ld16(code + k);
            bool ok = true;
            switch (c) {
            case 'W': {
                uint32_t v = ld32(code + k);
                uint32_t top = v >> 24, idx = v & 0xFFFFFF;
                if (top < 0x80) {
                    ok = top < (uint32_t)h->nncom && (int64_t)idx < (int64_t)VOBJ_FIELD(vobj_ncom_t, base, h->ncom_off, top, count);
                } else if (top == 0x81) {
                    ok = idx < L.ncommon;
                } else if (top == 0x82) {
                    ok = idx < L.nlocals;
                } else if (top == 0x84) {
                    ok = idx < L.nints;
                } else if (top == 0x85) {
                    ok = idx < L.nreals;
                } else if (top == 0x86) {
                    ok = idx < L.nstrs;
                }  // any other top byte is run-time error 14 when the instruction runs
                k += 2;
                if (!ok) return vobj_err::OPERAND;
                continue;
            }
            case 'c': case 'p': case 'm': break;
            case 'l': {
                int64_t t = i + (int16_t)w;
                if (t < 0 || t >= nwords || !starts[t]) return vobj_err::BRANCH;
                break;
            }
            case 'L': ok = w < L.nlabels; break;
            case 'i': ok = (w >> opw::SHIFT) == 1 && w - opw::CONST < L.nints; break;
            case 'x': ok = w < L.nitemps; break;
            case 'o': ok = (w & opw::DESC) || w < L.nitemps; break;
            case 't': case 'u': case 'v': case 'd': ok = (w >> opw::SHIFT) == 2 && w - opw::LOCAL < L.nlocals; break;
            case 'I': case 'B': ok = space_ok(w, L.nitemps, L.nints, L); break;
            case 'r': ok = (w >> opw::SHIFT) == 1 && w - opw::CONST < L.nreals; break;
            case 'y': ok = w < L.nrtemps; break;
            case 'R': ok = space_ok(w, L.nrtemps, L.nreals, L); break;
            case 's': ok = (w >> opw::SHIFT) == 1 && w - opw::CONST < L.nstrs; break;
            case 'z': ok = w < L.nstemps; break;
            case 'S': ok = space_ok(w, L.nstemps, L.nstrs, L); break;
            case 'D': ok = (w & opw::DESC) ? space_ok(w, 0, 0, L) : w < L.nrefs; break;
            case 'a': ok = w < L.nrefs; break;
            case 'A': ok = w < L.narrs; break;
            default: ok = false;
            }
            if (!ok) return vobj_err::OPERAND;
            ++k;
        }
        i = k;
    }
    *at = -1;
    return vobj_err::OK;
}

// ---- what each instruction reads and writes, along every path of the code ----
//
// A string temporary's block belongs to the one instruction that reads it (an instruction may name it
// twice): a temporary may be read only where every path to the read wrote it and no instruction read
// it since (the reader frees the block, a second would free it again, and an unwritten one holds no
// block at all). A reference slot beyond the arguments the caller binds holds nothing until an
// instruction binds it: it may be read, or written through, only where every path bound it. The
// check runs over the module's flow (branches, the label table, GOSUB and its return, ON GOTO's
// lists), each instruction's state the meet of its predecessors'; an instruction's reads come before
// its result's write.

// The letter of an instruction's result, or null when it has none (n, or a branch first). A leading
// w marks the forms whose 32-bit operand is the source: their other operand, first or last, is the
// result.
const char* result_letter(const char* fmt) {
    if (*fmt == 'n' || *fmt == 'l' || *fmt == 'L') return nullptr;
    if (*fmt != 'w') return fmt;
    return fmt[1] == 'W' ? fmt + 2 : fmt + 1;
}

// The string temporary an operand word names, or -1: a z word, or an S word in the temporaries' space.
int64_t string_temp(char letter, uint32_t w) {
    if (letter == 'z') return w;
    if (letter == 'S' && (w >> opw::SHIFT) == 0) return w;
    return -1;
}

// The reference slot an operand word names, or -1.
int64_t ref_slot(char letter, uint32_t w) {
    if (letter == 'a') return w;
    if (letter == 'D' && !(w & opw::DESC)) return w;
    return -1;
}

// Whether a result operand names a constant: the constant-only letters, or a constant of the letters
// that take any space. The interpreter would write into the module's constant table.
bool constant_result(char letter, uint32_t w) {
    if (letter == 'i' || letter == 'r' || letter == 's') return true;
    return (letter == 'I' || letter == 'B' || letter == 'R' || letter == 'S') && (w >> opw::SHIFT) == 1;
}

// Whether the instruction binds its result reference slot to a descriptor (getaddr, the conversions
// to an address, an element read by reference) rather than writing through the slot.
bool binds_reference(uint32_t op, char result) {
    if (result == 'a') return true;
    if (result != 'D') return false;
    const char* name = interp_slot_name[op];
    return name && (std::strstr(name, "cvt_da_l") || std::strstr(name, "cvta_") || std::strstr(name, "getaddr"));
}

// A family without a fall-through: the next instruction is reached only by a branch or a label
// (GOTO, RETURN and RETURN TO, and the ends of a program: EXIT (END, STOP), ABORT, CHAIN).
bool no_fall_through(uint32_t op) {
    const char* name = interp_slot_name[op];
    if (!name) return false;
    static const char* const kEnds[] = {"_branch_", "_return_", "_exit_", "_abort_", "_chain_"};
    for (const char* f : kEnds)
        if (std::strstr(name, f)) return true;
    return false;
}

// The instructions that put a static mark (@AM, @VM, @SVM) in their result.
bool static_mark(uint32_t op) {
    const char* name = interp_slot_name[op];
    return name && (std::strstr(name, "_am_") || std::strstr(name, "_vm_") || std::strstr(name, "_svm_"));
}

bool is_family(uint32_t op, const char* family) {
    const char* name = interp_slot_name[op];
    return name && std::strstr(name, family);
}

// The names (temporaries and reference slots beyond the bound arguments) the code mentions, each
// given a bit of the flow's states: sorted keys, looked up by binary search.
struct names {
    int64_t* key = nullptr;   // temporary t: t; reference slot r: -1 - r
    int64_t n = 0;
    int64_t find(int64_t k) const {
        int64_t lo = 0, hi = n;
        while (lo < hi) {
            const int64_t mid = (lo + hi) / 2;
            if (key[mid] < k) lo = mid + 1;
            else hi = mid;
        }
        return lo < n && key[lo] == k ? lo : -1;
    }
};

int cmp_key(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return x < y ? -1 : x > y;
}

// The parts of a state, a bit per name each: written (a temporary) or bound (a reference slot) on
// every path; read since its last write on some path (which tells a second read from a missing
// write); holding one of the static marks on every path (@AM, @VM, @SVM: no block of its own, so
// its reads free nothing).
enum part { MUST = 0, READ = 1, STATIC = 2, kParts = 3 };

// One operand of an instruction, as the flow sees it.
struct use {
    int64_t bit;     // the name's bit, -1 for a name the flow does not track
    bool temp;       // a string temporary (else a reference slot)
    bool result;
};

struct flow {
    const objhdr_t* h;
    const char* base;
    const uint16_t* code;
    int64_t nwords;
    int64_t bound;          // reference slots below this are the caller's arguments, always bound
    names nm;
    int64_t words;          // 64-bit words of one part of a state (kParts parts, below)
    int32_t* index;         // code word -> instruction number, -1 between instructions
    int64_t ninstr;
    uint64_t* state;        // ninstr states of kParts * words
    uint8_t* seen;          // the instruction's state was set by a predecessor
    int64_t* work;          // instructions whose state changed
    int64_t nwork;
    uint8_t* queued;
    uint64_t* out;          // scratch state
};

// Each operand of the instruction at word i, in order, with f its format letter.
template <class F>
void each_operand(const flow& fl, int64_t i, F fn) {
    const char* fmt = interp_format(ld16(fl.code + i));
    const char* result = result_letter(fmt);
    int64_t k = i + 1;
    for (const char* f = fmt; *f; ++f) {
        if (*f == 'n' || *f == 'w') continue;
        fn(*f, (uint32_t)ld16(fl.code + k), f == result);
        k += *f == 'W' ? 2 : 1;
    }
}

int collect_names(flow& fl) {
    int64_t cap = fl.nwords + 1, n = 0;
    fl.nm.key = (int64_t*)std::malloc(sizeof(int64_t) * (size_t)cap);
    if (!fl.nm.key) return vobj_err::TRUNCATED;
    for (int64_t i = 0; i < fl.nwords; ++i) {
        if (fl.index[i] < 0) continue;
        each_operand(fl, i, [&](char c, uint32_t w, bool) {
            const int64_t t = string_temp(c, w), r = ref_slot(c, w);
            if (t >= 0) fl.nm.key[n++] = t;
            else if (r >= fl.bound) fl.nm.key[n++] = -1 - r;
        });
    }
    std::qsort(fl.nm.key, (size_t)n, sizeof(int64_t), cmp_key);
    int64_t u = 0;
    for (int64_t k = 0; k < n; ++k)
        if (u == 0 || fl.nm.key[u - 1] != fl.nm.key[k]) fl.nm.key[u++] = fl.nm.key[k];
    fl.nm.n = u;
    return vobj_err::OK;
}

inline bool has(const uint64_t* s, int64_t b) { return (s[b >> 6] >> (b & 63)) & 1; }
inline void put(uint64_t* s, int64_t b) { s[b >> 6] |= uint64_t(1) << (b & 63); }
inline void drop(uint64_t* s, int64_t b) { s[b >> 6] &= ~(uint64_t(1) << (b & 63)); }

// The instruction's reads checked against its state, then its effect: fl.out is the state after it.
int step(flow& fl, int64_t i) {
    const uint64_t* in = fl.state + fl.index[i] * kParts * fl.words;
    const uint64_t* read = in + READ * fl.words;
    const uint64_t* marks = in + STATIC * fl.words;
    std::memcpy(fl.out, in, sizeof(uint64_t) * kParts * (size_t)fl.words);
    const uint32_t op = ld16(fl.code + i);
    const char* result = result_letter(interp_format(op));
    const bool binder = result && binds_reference(op, *result);
    int rc = vobj_err::OK;
    each_operand(fl, i, [&](char c, uint32_t w, bool is_result) {
        if (rc) return;
        if (is_result && constant_result(c, w)) rc = vobj_err::CONSTANT_RESULT;
        const int64_t t = string_temp(c, w), r = ref_slot(c, w);
        if (t >= 0 && !is_result) {
            const int64_t b = fl.nm.find(t);
            if (!has(in, b)) rc = has(read, b) ? vobj_err::TEMPORARY : vobj_err::UNWRITTEN;
            else if (!has(marks, b)) {
                drop(fl.out + MUST * fl.words, b);
                put(fl.out + READ * fl.words, b);
            }
        }
        if (r >= fl.bound && !(is_result && binder) && !has(in, fl.nm.find(-1 - r))) rc = vobj_err::REFERENCE;
    });
    if (rc) return rc;
    each_operand(fl, i, [&](char c, uint32_t w, bool is_result) {
        if (!is_result) return;
        const int64_t t = string_temp(c, w), r = ref_slot(c, w);
        const int64_t b = t >= 0 ? fl.nm.find(t) : r >= fl.bound && binder ? fl.nm.find(-1 - r) : -1;
        if (b < 0) return;
        put(fl.out + MUST * fl.words, b);
        drop(fl.out + READ * fl.words, b);
        if (t >= 0 && static_mark(op)) put(fl.out + STATIC * fl.words, b);
        else drop(fl.out + STATIC * fl.words, b);
    });
    return vobj_err::OK;
}

// Merges a state into instruction j's (the meet: what every path gives); queues j when it changed.
// Without temporaries: what a GOSUB's return brings back (the subroutine may have read any).
void reach(flow& fl, int64_t j, bool keep_temps) {
    if (j < 0 || j >= fl.nwords || fl.index[j] < 0) return;
    const int64_t x = fl.index[j];
    uint64_t* s = fl.state + x * kParts * fl.words;
    bool changed = !fl.seen[x];
    for (int64_t k = 0; k < kParts * fl.words; ++k) {
        uint64_t v = fl.out[k];
        const bool must = k < READ * fl.words || k >= STATIC * fl.words;
        const int64_t w = k % fl.words;
        if (must && !keep_temps)
            for (int64_t b = w * 64; b < (w + 1) * 64 && b < fl.nm.n; ++b)
                if (fl.nm.key[b] >= 0) v &= ~(uint64_t(1) << (b & 63));
        const uint64_t m = !fl.seen[x] ? v : must ? s[k] & v : s[k] | v;
        changed = changed || m != s[k];
        s[k] = m;
    }
    fl.seen[x] = 1;
    if (changed && !fl.queued[x]) {
        fl.queued[x] = 1;
        fl.work[fl.nwork++] = j;
    }
}

// The instructions that may run after the one at word i, each given fl.out.
void successors(flow& fl, int64_t i, int64_t next) {
    const uint32_t op = ld16(fl.code + i);
    const char* fmt = interp_format(op);
    const bool gosub = is_family(op, "_gosub_") && !is_family(op, "_ongosub_");
    int64_t target = -1;
    if (*fmt == 'l') target = i + (int16_t)ld16(fl.code + i + 1);
    if (*fmt == 'L') target = ld32(fl.base + fl.h->label_off + 4 * ld16(fl.code + i + 1)) / 2;
    if (target >= 0) reach(fl, target, true);
    if (is_family(op, "_ongoto_") || is_family(op, "_ongosub_")) {
        // The list of m two-word branches after the three-word instruction, and the word after it.
        const uint32_t mw = ld16(fl.code + i + 2);
        const int64_t m = (int64_t)(int32_t)ld32(fl.base + fl.h->int_off + 4 * (mw - opw::CONST));
        const bool sub = is_family(op, "_ongosub_");
        for (int64_t k = 0; k >= 0 && k < m && i + 3 + 2 * k < fl.nwords; ++k) reach(fl, i + 3 + 2 * k, true);
        // Past the list: directly, or (ON GOSUB) on the return from the entry taken.
        if (m >= 0 && i + 3 + 2 * m < fl.nwords) reach(fl, i + 3 + 2 * m, !sub);
    }
    if (!no_fall_through(op)) reach(fl, next, !gosub);
}

// The flow check; the word of the instruction refused in *at.
int check_flow(objhdr_t* h, char* base, const uint8_t* starts, int64_t* at) {
    flow fl{};
    fl.h = h;
    fl.base = base;
    fl.code = (const uint16_t*)(base + h->code_off);
    fl.nwords = h->code_len / 2;
    int64_t nkinds = 0;
    if (h->nargs > 0)
        while (nkinds < h->nargs && (base[h->argkinds_off + nkinds] == 'D' || base[h->argkinds_off + nkinds] == 'A')) ++nkinds;
    fl.bound = nkinds < h->nrefs ? nkinds : h->nrefs;
    fl.index = (int32_t*)std::malloc(sizeof(int32_t) * ((size_t)fl.nwords + 1));
    int rc = fl.index ? vobj_err::OK : vobj_err::TRUNCATED;
    for (int64_t i = 0; !rc && i < fl.nwords; ++i) fl.index[i] = starts[i] ? (int32_t)fl.ninstr++ : -1;
    if (!rc) rc = collect_names(fl);
    fl.words = (fl.nm.n + 63) / 64;
    if (!fl.words) fl.words = 1;
    // A module too large to follow this way is refused rather than run unchecked.
    constexpr int64_t kMaxStateWords = int64_t(1) << 22;
    if (!rc && fl.ninstr * kParts * fl.words > kMaxStateWords) rc = vobj_err::TOO_LARGE;
    if (!rc) {
        fl.state = (uint64_t*)std::calloc((size_t)(fl.ninstr * kParts * fl.words), sizeof(uint64_t));
        fl.seen = (uint8_t*)std::calloc((size_t)fl.ninstr + 1, 1);
        fl.queued = (uint8_t*)std::calloc((size_t)fl.ninstr + 1, 1);
        fl.work = (int64_t*)std::malloc(sizeof(int64_t) * ((size_t)fl.ninstr + 1));
        fl.out = (uint64_t*)std::calloc(kParts * (size_t)fl.words, sizeof(uint64_t));
        if (!fl.state || !fl.seen || !fl.queued || !fl.work || !fl.out) rc = vobj_err::TRUNCATED;
    }
    if (!rc && fl.ninstr > 0) {
        // The entry: no temporary written, no reference slot bound beyond the arguments.
        std::memset(fl.out, 0, sizeof(uint64_t) * kParts * (size_t)fl.words);
        reach(fl, 0, true);
    }
    while (!rc && fl.nwork > 0) {
        const int64_t i = fl.work[--fl.nwork];
        fl.queued[fl.index[i]] = 0;
        *at = i;
        rc = step(fl, i);
        if (rc) break;
        int64_t next = i + 1;
        while (next < fl.nwords && fl.index[next] < 0) ++next;
        successors(fl, i, next);
    }
    if (!rc) *at = -1;
    std::free(fl.index);
    std::free(fl.nm.key);
    std::free(fl.state);
    std::free(fl.seen);
    std::free(fl.queued);
    std::free(fl.work);
    std::free(fl.out);
    return rc;
}

int check_tables(objhdr_t* h, const geom& g, const uint8_t* starts) {
    char* base = g.base;
    int64_t nwords = h->code_len / 2;
    for (int k = 0; k < h->nlabels; ++k) {
        uint32_t off = ld32(base + h->label_off + 4 * k);
        if ((off & 1) || off / 2 >= (uint64_t)nwords || !starts[off / 2]) return vobj_err::BRANCH;
    }
    auto ncom_count = [&](int64_t k) { return (int32_t)VOBJ_FIELD(vobj_ncom_t, base, h->ncom_off, k, count); };
    for (int k = 0; k < h->nncom; ++k) {
        if (VOBJ_FIELD(vobj_ncom_t, base, h->ncom_off, k, name_str) >= (uint32_t)h->nstrs || ncom_count(k) < 0)
            return vobj_err::TABLE;
    }
    const char* kinds = h->nargs > 0 ? base + h->argkinds_off : nullptr;
    int nkinds = 0;
    if (kinds)
        while (kinds[nkinds] == 'D' || kinds[nkinds] == 'A') ++nkinds;
    for (int k = 0; k < h->narrs; ++k) {
        int64_t rows = (int32_t)VOBJ_FIELD(vobj_array_t, base, h->arr_off, k, rows);
        int64_t cols = (int32_t)VOBJ_FIELD(vobj_array_t, base, h->arr_off, k, cols);
        uint32_t loc = VOBJ_FIELD(vobj_array_t, base, h->arr_off, k, loc), top = loc >> 24, low = loc & 0xFFFFFF;
        if (rows < 0 || cols < 0 || rows > MAX_COUNT || cols > MAX_COUNT) return vobj_err::TABLE;
        int64_t end = (int64_t)(low / 24) + rows * cols;
        if (top < 0x80) {
            if (top >= (uint32_t)h->nncom || end > ncom_count(top)) return vobj_err::TABLE;
        } else if (top == vobj_loc::ARG) {
            if ((int64_t)low >= nkinds || kinds[low] != 'A') return vobj_err::TABLE;
        } else if (top == vobj_loc::COMMON) {
            if (end > h->common_size) return vobj_err::TABLE;
        } else if (top == vobj_loc::LOCAL) {
            if (end > h->nlocals) return vobj_err::TABLE;
        } else if (top != vobj_loc::NONE) {
            return vobj_err::TABLE;
        }
    }
    int pages = line_pages(h);
    for (int k = 0; k < pages; ++k) {
        int32_t first = (int32_t)ld32(base + h->line_off + 4 * k);
        if (first < 0 || first > h->nlines) return vobj_err::TABLE;
    }
    if (h->nsyms > 0) {
        auto sym = [&](int64_t k, size_t field) { return ld32(base + h->sym_off + 12 * k + field); };
        if (sym(h->nsyms - 1, offsetof(vobj_sym_t, flags)) != 0) return vobj_err::TABLE;
        int64_t names = (int64_t)h->sym_off + 12 * (int64_t)h->nsyms;
        for (int k = 0; k < h->nsyms - 1; ++k) {
            uint32_t fl = sym(k, offsetof(vobj_sym_t, flags));
            if (fl == 0) return vobj_err::TABLE;
            if (!in_module(g, names + sym(k, offsetof(vobj_sym_t, name)), 1)) return vobj_err::TRUNCATED;
            if ((fl & vobj_sym::LOCAL) && !(fl & vobj_sym::DIM) && sym(k, offsetof(vobj_sym_t, offset)) / 24 >= (uint32_t)h->nlocals)
                return vobj_err::TABLE;
        }
    }
    return vobj_err::OK;
}

}  // namespace

extern "C" {

int32_t gen_interp_sum_hdr(objhdr_t* hdr) {
    const int32_t* w = (const int32_t*)hdr;
    uint32_t sum = 0;
    for (int k = 0; k <= 45; ++k) sum += (uint32_t)w[k];
    if (hdr->relocated) sum -= 1;
    return (int32_t)sum;
}

int32_t gen_interp_sum_total(objhdr_t* h, void* code_start) {
    // Every offset counts from the header, wherever the code starts.
    char* base = (char*)h;
    uint32_t sum = 0;
    const uint16_t* code = (const uint16_t*)code_start;
    int64_t nwords = h->code_len / 2;
    for (int64_t i = 0; i < nwords;) {
        uint32_t op = ld16(code + i);
        sum += (uint32_t)(int32_t)(int16_t)op;
        const char* fmt = interp_format(op);
        int64_t k = i + 1;
        for (const char* f = fmt; *f && k < nwords; ++f) {
            if (*f == 'n' || *f == 'w') continue;
            if (*f == 'W') {
                if (k + 2 > nwords) break;
                sum += ld32(code + k);
                k += 2;
            } else {
                sum += (uint32_t)(int32_t)(int16_t)ld16(code + k);
                ++k;
            }
        }
        i = k;
    }
    for (int k = 0; k < h->nstrs; ++k) {
        sum += ld32(base + h->str_off + 4 * k);
        const char* b = base + str_block_off(h, base, k);
        sum += ld32(b) + ld32(b + 4) + ld32(b + 8);
        sum += (uint32_t)(int32_t)(int16_t)ld16(b + 12);
        // The STATIC mark that the interpreter gives string constants does not count.
        sum += (uint32_t)(int32_t)(int16_t)(ld16(b + 14) & ~(uint16_t)sd::STATIC);
    }
    double rs = 0;
    for (int k = 0; k < h->nreals; ++k) {
        double d;
        std::memcpy(&d, base + h->real_off + 8 * k, 8);
        rs += d;
    }
    double rem = std::fmod(rs, 2147483647.0);
    sum += std::isfinite(rem) ? (uint32_t)(int32_t)rem : 0u;
    for (int k = 0; k < h->nints; ++k) sum += ld32(base + h->int_off + 4 * k);
    for (int k = 0; k < 4 * h->narrs; ++k) sum += ld32(base + h->arr_off + 4 * k);
    for (int k = 0; k < 2 * h->nncom; ++k) sum += ld32(base + h->ncom_off + 4 * k);
    for (int k = 0; k < h->nlabels; ++k) sum += ld32(base + h->label_off + 4 * k);
    int pages = line_pages(h);
    for (int k = 0; k < pages; ++k) sum += ld32(base + h->line_off + 4 * k);
    for (int k = 0; k < h->nlines; ++k)
        sum += (uint32_t)(int32_t)(int16_t)ld16(base + h->line_off + 4 * pages + 2 * k);
    for (int k = 0; k < 3 * (h->nsyms - 1); ++k) sum += ld32(base + h->sym_off + 4 * k);
    sum += (uint32_t)gen_interp_sum_hdr(h);
    return (int32_t)sum;
}

int tesk_interp_check(objhdr_t* hdr, size_t nbytes) { return tesk_interp_check_at(hdr, nbytes, nullptr, nullptr); }

int tesk_interp_check_ex(objhdr_t* hdr, size_t nbytes, int* tables_inside) {
    return tesk_interp_check_at(hdr, nbytes, tables_inside, nullptr);
}

int tesk_interp_check_at(objhdr_t* hdr, size_t nbytes, int* tables_inside, int64_t* word) {
    int64_t unused = -1;
    int64_t* at = word ? word : &unused;
    *at = -1;
    if (tables_inside) *tables_inside = 0;
    if (nbytes != 0 && nbytes < (size_t)VOBJ_HDR_BYTES) return vobj_err::TRUNCATED;
    char* base = (char*)hdr;
    bool swapped;
    if (hdr->magic == VOBJ_MAGIC) {
        swapped = false;
    } else if (hdr->magic == VOBJ_MAGIC_SWAPPED) {
        swapped = true;
        for (int k = 0; k < 64; ++k) swap32_at(base + 4 * k);
    } else {
        return vobj_err::MAGIC;
    }
    if (hdr->hdr_sum != gen_interp_sum_hdr(hdr)) return vobj_err::HDR_SUM;
    if (hdr->version != interp_base_version) return vobj_err::VERSION;
    geom g{base, nbytes, 0};
    int rc = check_layout(hdr, g);
    if (rc) return rc;
    // Conversion (and the walk that every later step relies on), in the order of the areas.
    uint8_t* starts = (uint8_t*)std::calloc((size_t)hdr->code_len / 2 + 1, 1);
    if (!starts) return vobj_err::TRUNCATED;
    rc = walk_code(hdr, base, swapped, starts, at);
    if (!rc) rc = check_strings(hdr, g, swapped);
    if (!rc && swapped) {
        swap_tables(hdr, base);
        // Areas that overlap were converted more than once (a string offset or an opcode may have
        // changed after it was checked): the walk and the string checks run again over the module
        // as it is now, and every later step relies on those.
        std::memset(starts, 0, (size_t)hdr->code_len / 2 + 1);
        rc = walk_code(hdr, base, false, starts, at);
        if (!rc) rc = check_strings(hdr, g, false);
    }
    if (!rc && tables_inside) *tables_inside = 1;
    if (!rc && hdr->obj_sum != gen_interp_sum_total(hdr, base + hdr->code_off)) rc = vobj_err::OBJ_SUM;
    if (!rc) rc = check_operands(hdr, base, starts, at);
    if (!rc) rc = check_tables(hdr, g, starts);
    if (!rc) rc = check_flow(hdr, base, starts, at);
    std::free(starts);
    return rc;
}

int tesk_interp_verify(objhdr_t* hdr) { return tesk_interp_check(hdr, 0) == vobj_err::OK; }

int tesk_interp_reloc_n(objhdr_t* hdr, size_t nbytes) { return tesk_interp_reloc_at(hdr, nbytes, nullptr) == vobj_err::OK; }

int tesk_interp_reloc_at(objhdr_t* hdr, size_t nbytes, int64_t* word) {
    const int rc = tesk_interp_check_at(hdr, nbytes, nullptr, word);
    if (rc == vobj_err::OK) hdr->relocated = 1;
    return rc;
}

int tesk_interp_reloc(objhdr_t* hdr) { return tesk_interp_reloc_n(hdr, 0); }

const char* tesk_interp_errtext(int code) {
    switch (code) {
    case vobj_err::OK: return "ok";
    case vobj_err::MAGIC: return "not an object module";
    case vobj_err::HDR_SUM: return "header checksum differs";
    case vobj_err::VERSION: return "unknown object format version";
    case vobj_err::TRUNCATED: return "module truncated or header out of range";
    case vobj_err::OBJ_SUM: return "object checksum differs";
    case vobj_err::CODE: return "bad instruction in the code";
    case vobj_err::OPERAND: return "operand outside the module's areas";
    case vobj_err::BRANCH: return "branch or label outside the code";
    case vobj_err::TABLE: return "table entry out of range";
    case vobj_err::TEMPORARY: return "a string temporary read twice after one write";
    case vobj_err::UNWRITTEN: return "a string temporary read where a path did not write it";
    case vobj_err::CONSTANT_RESULT: return "a constant as the instruction's result";
    case vobj_err::REFERENCE: return "a reference slot beyond the arguments, which no path binds before";
    case vobj_err::TOO_LARGE: return "too many instructions and temporaries to check";
    default: return "bad object module";
    }
}

int tesk_interp_fault_text(const objhdr_t* hdr, int code, int64_t word, char* buf, size_t n) {
    if (word < 0 || word >= hdr->code_len / 2)
        return std::snprintf(buf, n, "%s", tesk_interp_errtext(code));
    const char* base = (const char*)hdr;
    const uint32_t slot = ld16(base + hdr->code_off + 2 * word);
    const char* name = interp_slot_filled(slot) ? interp_slot_name[slot] : nullptr;
    if (name && *name == '_') ++name;
    // The assembler's name: "_0b_b_false_11" is b_false_11 (the opcode's hex digits go).
    if (name) {
        size_t hex = 0;
        while (std::strchr("0123456789abcdef", name[hex]) && name[hex]) ++hex;
        if ((hex == 2 || hex == 4) && name[hex] == '_') name += hex + 1;
    }
    if (name) return std::snprintf(buf, n, "%s at code byte %lld: %s", name, (long long)(2 * word), tesk_interp_errtext(code));
    return std::snprintf(buf, n, "slot %u at code byte %lld: %s", slot, (long long)(2 * word), tesk_interp_errtext(code));
}

}  // extern "C"
