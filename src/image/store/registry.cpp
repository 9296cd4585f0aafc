// The registry of the machine's files (registry.h). An entry: id = the base FID in 8 hexadecimal
// digits, text = the file's modulo word in 8 hexadecimal digits, an attribute mark, the owner ("S" the
// SYSTEM account, "Q" the SQL catalog's files, "A" and the base FID of its account's master
// dictionary in 8 hexadecimal digits for a file of one ordinary account, empty for a shared file).
#include "image/store/registry.h"
#include <cstdio>
#include <cstring>
#include "image/store/vmstore.h"
#include "monitor/blocks.h"
#include "q4/sdata.h"

namespace freg {

namespace {

constexpr char kSystemMark = 'S';
constexpr char kCatalogMark = 'Q';
constexpr char kAccountMark = 'A';
constexpr size_t kIdLen = 8;
constexpr size_t kWordLen = 8;

struct key {
    uint8_t id[kIdLen + 1];
};
// Every open looks a file up, several times: the key is written without the formatted-print machinery.
void hex_word(uint32_t v, uint8_t* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = kWordLen; i-- > 0; v >>= 4) out[i] = uint8_t(digits[v & 0xF]);
}
key key_of(const file_ref* fr) {
    key k;
    hex_word(uint32_t(fr->base), k.id);
    k.id[kIdLen] = 0;
    return k;
}

// The word of 8 hexadecimal digits at p (n bytes there); false when there is none.
bool word_at(const uint8_t* p, size_t n, uint32_t* out) {
    if (n < kWordLen) return false;
    uint32_t w = 0;
    for (size_t i = 0; i < kWordLen; ++i) {
        const uint8_t c = p[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        w = w << 4 | uint32_t(d);
    }
    *out = w;
    return true;
}

// The modulo word of an entry's text; false when the text is not an entry.
bool word_of(const hf_text& t, uint32_t* mod) {
    return word_at(t.p, t.n, mod) && (t.n == kWordLen || t.p[kWordLen] == mk::AM);
}

bool same_file(uint32_t made, uint32_t named) {
    constexpr uint32_t kMustMatch = fr_mod::MODULO | fr_mod::CASE_SENSITIVE;
    if ((made & kMustMatch) != (named & kMustMatch)) return false;
    return (named & fr_mod::UPDATES) == 0 || (made & fr_mod::UPDATES) != 0;
}

}  // namespace

int add(hf_store* s, const file_ref* reg, const file_ref* fr, owner who, uint32_t account) {
    key k = key_of(fr);
    uint8_t t[2 * kWordLen + 2];
    size_t n = kWordLen;
    hex_word(uint32_t(fr->mod), t);
    if (who == SYSTEM || who == CATALOG) {
        t[n++] = mk::AM;
        t[n++] = uint8_t(who == SYSTEM ? kSystemMark : kCatalogMark);
    } else if (account != kShared) {
        t[n++] = mk::AM;
        t[n++] = uint8_t(kAccountMark);
        hex_word(account == kOwnAccount ? uint32_t(fr->base) : account, t + n);
        n += kWordLen;
    }
    const int rc = vm_retry([&] { return hf_write(s, reg, k.id, kIdLen, t, n); });
    if (rc == HF_OK) names_changed();
    return rc;
}

int create(hf_store* s, const file_ref* reg, uint32_t modulo, uint32_t mod_flags, owner who, file_ref* fr,
           uint32_t account) {
    // A short pool or the space latch held elsewhere is waited out as for every other call; the run a
    // failed try took is given back before the next (hf_create owes it).
    int rc = vm_retry([&] { return hf_create(s, modulo, mod_flags, fr); });
    if (rc != HF_OK) return rc;
    // Until a name reaches the file, its groups are listed in flight (hf_create told the store): the
    // caller lets them go (vm_unnamed_done) once its name is written. A process killed between leaves
    // a registered file that no name reaches, in flight: the next start's repair gives it back.
    vm_unnamed_pause();
    rc = add(s, reg, fr, who, account);
    if (rc != HF_OK) {
        hf_space_give_run(s, uint32_t(fr->base), modulo);
        vm_unnamed_done();
    }
    vm_unnamed_pause();
    return rc;
}

int remove(hf_store* s, const file_ref* reg, const file_ref* fr) {
    key k = key_of(fr);
    const int rc = vm_retry([&] { return hf_delete(s, reg, k.id, kIdLen); });
    if (rc == HF_OK) names_changed();
    return rc == HF_NOTFOUND ? HF_OK : rc;
}

void names_changed() {
    if (MCB* m = mon::mcb()) __atomic_add_fetch(&m->name_generation, 1, __ATOMIC_SEQ_CST);
}

found lookup(hf_store* s, const file_ref* reg, const file_ref* fr, owner* who, uint32_t* account) {
    if (fr->base <= 0) return UNKNOWN;
    key k = key_of(fr);
    hf_text t{nullptr, 0};
    if (vm_retry([&] { return hf_read(s, reg, k.id, kIdLen, &t); }) != HF_OK) return UNKNOWN;
    uint32_t made = 0;
    found f = word_of(t, &made) ? (same_file(made, fr->mod) ? MATCH : MISMATCH) : UNKNOWN;
    const uint8_t mark = t.n > kWordLen + 1 ? t.p[kWordLen + 1] : 0;
    *who = mark == uint8_t(kSystemMark) ? SYSTEM : mark == uint8_t(kCatalogMark) ? CATALOG : USER;
    // An account mark that cannot be read names no account the session is of: refused but by SYSTEM.
    uint32_t acct = kShared;
    if (mark == uint8_t(kAccountMark) && !word_at(t.p + kWordLen + 2, t.n - kWordLen - 2, &acct)) acct = kOwnAccount;
    if (account) *account = acct;
    hf_text_free(&t);
    return f;
}

}  // namespace freg
