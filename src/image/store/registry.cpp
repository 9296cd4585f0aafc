// The registry of the machine's files (registry.h). An entry: id = the base FID in 8 hexadecimal
// digits, text = the file's modulo word in 8 hexadecimal digits, an attribute mark, the owner ("S" the
// SYSTEM account, "Q" the SQL catalog's files, empty for any other).
#include "image/store/registry.h"
#include <cstdio>
#include <cstring>
#include "image/store/vmstore.h"
#include "q4/sdata.h"

namespace freg {

namespace {

constexpr char kSystemMark = 'S';
constexpr char kCatalogMark = 'Q';
constexpr size_t kIdLen = 8;
constexpr size_t kWordLen = 8;

struct key {
    uint8_t id[kIdLen + 1];
};
// Every open looks a file up, several times: the key is written without the formatted-print machinery.
key key_of(const file_ref* fr) {
    static const char digits[] = "0123456789ABCDEF";
    key k;
    uint32_t v = uint32_t(fr->base);
    for (size_t i = kIdLen; i-- > 0; v >>= 4) k.id[i] = uint8_t(digits[v & 0xF]);
    k.id[kIdLen] = 0;
    return k;
}

// The modulo word of an entry's text; false when the text is not an entry.
bool word_of(const hf_text& t, uint32_t* mod) {
    if (t.n < kWordLen) return false;
    uint32_t w = 0;
    for (size_t i = 0; i < kWordLen; ++i) {
        const uint8_t c = t.p[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        w = w << 4 | uint32_t(d);
    }
    *mod = w;
    return t.n == kWordLen || t.p[kWordLen] == mk::AM;
}

bool same_file(uint32_t made, uint32_t named) {
    constexpr uint32_t kMustMatch = fr_mod::MODULO | fr_mod::CASE_SENSITIVE;
    if ((made & kMustMatch) != (named & kMustMatch)) return false;
    return (named & fr_mod::UPDATES) == 0 || (made & fr_mod::UPDATES) != 0;
}

}  // namespace

int add(hf_store* s, const file_ref* reg, const file_ref* fr, owner who) {
    key k = key_of(fr);
    char text[kWordLen + 3];
    int n = std::snprintf(text, sizeof text, "%08X", unsigned(fr->mod));
    if (who == SYSTEM || who == CATALOG) {
        text[n++] = char(mk::AM);
        text[n++] = who == SYSTEM ? kSystemMark : kCatalogMark;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    return vm_retry([&] { return hf_write(s, reg, k.id, kIdLen, t, size_t(n)); });
}

int create(hf_store* s, const file_ref* reg, uint32_t modulo, uint32_t mod_flags, owner who, file_ref* fr) {
    // A short pool or the space latch held elsewhere is waited out as for every other call; the run a
    // failed try took is given back before the next (hf_create owes it).
    int rc = vm_retry([&] { return hf_create(s, modulo, mod_flags, fr); });
    if (rc != HF_OK) return rc;
    // Until a name reaches the file, its groups are listed in flight (hf_create told the store): the
    // caller lets them go (vm_unnamed_done) once its name is written. A process killed between leaves
    // a registered file that no name reaches, in flight: the next start's repair gives it back.
    vm_unnamed_pause();
    rc = add(s, reg, fr, who);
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
    return rc == HF_NOTFOUND ? HF_OK : rc;
}

found lookup(hf_store* s, const file_ref* reg, const file_ref* fr, owner* who) {
    if (fr->base <= 0) return UNKNOWN;
    key k = key_of(fr);
    hf_text t{nullptr, 0};
    if (vm_retry([&] { return hf_read(s, reg, k.id, kIdLen, &t); }) != HF_OK) return UNKNOWN;
    uint32_t made = 0;
    found f = word_of(t, &made) ? (same_file(made, fr->mod) ? MATCH : MISMATCH) : UNKNOWN;
    const uint8_t mark = t.n > kWordLen + 1 ? t.p[kWordLen + 1] : 0;
    *who = mark == uint8_t(kSystemMark) ? SYSTEM : mark == uint8_t(kCatalogMark) ? CATALOG : USER;
    hf_text_free(&t);
    return f;
}

}  // namespace freg
