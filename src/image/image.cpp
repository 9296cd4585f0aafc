// D-pointers and passwords of the database image (see image.h).
#include "image/image.h"
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>
#include "q4/sdata.h"

// Converts file references to and from D-pointer text, and makes and checks password hashes
// through libcrypt. A D-pointer is type, base, modulo and flags, joined by attribute marks;
// dptr_format writes it and dptr_parse reads it back by locating each attribute and range-checking
// its number. For passwords, pw_hash stores method, salt and cost inside the hash string, so
// pw_check needs nothing but that string to repeat the computation.
int dptr_format(const file_ref* fr, uint8_t* out, size_t cap) {
    char flags[3] = {0, 0, 0};
    int nf = 0;
    if (fr->mod & fr_mod::UPDATES) flags[nf++] = dptr::kFlagUpdates;
    if (fr->mod & fr_mod::CASE_SENSITIVE) flags[nf++] = dptr::kFlagCase;
    int n = std::snprintf(reinterpret_cast<char*>(out), cap, "%c%c%d%c%u%c%s", dptr::kType, mk::AM, fr->base,
                          mk::AM, fr->mod & fr_mod::MODULO, mk::AM, flags);
    // snprintf returns the length the full text needs, so n >= cap means it was cut short; the
    // result excludes the terminating NUL.
    return n < 0 || size_t(n) >= cap ? -1 : n;
}

namespace {

// Attribute k (from 1) of text as [*b, *e); false when the text has fewer attributes.
bool attribute(const uint8_t* t, size_t n, int k, size_t* b, size_t* e) {
    size_t i = 0;
    for (int a = 1; a < k; a++) {
        const void* am = std::memchr(t + i, mk::AM, n - i);
        if (!am) return false;
        i = size_t(static_cast<const uint8_t*>(am) - t) + 1;
    }
    const void* am = std::memchr(t + i, mk::AM, n - i);
    *b = i;
    *e = am ? size_t(static_cast<const uint8_t*>(am) - t) : n;
    return true;
}

bool number(const uint8_t* t, size_t b, size_t e, uint32_t max, uint32_t* v) {
    // Ten digits at most keep x far inside 64 bits, so the comparison with max sees the true
    // value: 4294967296 is refused, not narrowed to 0.
    if (b == e || e - b > 10) return false;
    uint64_t x = 0;
    for (size_t i = b; i < e; i++) {
        if (t[i] < '0' || t[i] > '9') return false;
        x = x * 10 + uint64_t(t[i] - '0');
    }
    if (x > max) return false;
    *v = uint32_t(x);
    return true;
}

}  // namespace

// Writes *fr only after every attribute has passed. A missing flags attribute means no flags, but
// an unknown flag character or a zero modulo is refused.
int dptr_parse(const uint8_t* t, size_t n, file_ref* fr) {
    size_t b, e;
    uint32_t base, modulo;
    if (!attribute(t, n, dptr::TYPE, &b, &e) || e - b != 1 || t[b] != uint8_t(dptr::kType)) return -1;
    if (!attribute(t, n, dptr::BASE, &b, &e) || !number(t, b, e, 0x7FFFFFFF, &base)) return -1;
    if (!attribute(t, n, dptr::MODULO, &b, &e) || !number(t, b, e, fr_mod::MODULO, &modulo) || !modulo)
        return -1;
    uint32_t flags = 0;
    if (attribute(t, n, dptr::FLAGS, &b, &e))
        for (size_t i = b; i < e; i++) {
            if (t[i] == uint8_t(dptr::kFlagUpdates)) flags |= fr_mod::UPDATES;
            else if (t[i] == uint8_t(dptr::kFlagCase)) flags |= fr_mod::CASE_SENSITIVE;
            else return -1;
        }
    *fr = file_ref{0, modulo | flags, int32_t(base)};
    return 0;
}

namespace {

bool random_bytes(char* p, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    // read may deliver fewer bytes than asked, so the loop goes on until n have arrived.
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    close(fd);
    return got == n;
}

}  // namespace

int pw_hash(const char* password, char* out, size_t cap, int cost) {
    char rnd[32], salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!random_bytes(rnd, sizeof rnd)) return -1;
    for (const char* prefix : {"$y$", "$6$"}) {
        // SHA-512's count is its rounds, not a cost factor: it keeps its default.
        const unsigned long count = prefix[1] == 'y' ? (unsigned long)cost : 0;
        // A prefix or count the library rejects moves on to the next method.
        if (!crypt_gensalt_rn(prefix, count, rnd, int(sizeof rnd), salt, int(sizeof salt))) continue;
        struct crypt_data* cd = static_cast<struct crypt_data*>(std::calloc(1, sizeof *cd));
        if (!cd) return -1;
        const char* h = crypt_r(password, salt, cd);
        // crypt_r may report failure as a string starting with '*', not just as null; the strict
        // length test leaves room for the NUL.
        bool ok = h && h[0] == '$' && std::strlen(h) < cap;
        if (ok) std::strcpy(out, h);
        explicit_bzero(cd, sizeof *cd);
        std::free(cd);
        if (ok) return 0;
    }
    return -1;
}

int pw_check(const char* password, const char* hash) {
    if (!hash || hash[0] != '$') return 0;
    struct crypt_data* cd = static_cast<struct crypt_data*>(std::calloc(1, sizeof *cd));
    if (!cd) return 0;
    // The stored hash serves as the setting: crypt_r takes method, cost and salt from its front.
    const char* h = crypt_r(password, hash, cd);
    int ok = 0;
    size_t n = std::strlen(hash);
    // Equal lengths keep the loop below within both strings.
    if (h && h[0] == '$' && std::strlen(h) == n) {
        unsigned diff = 0;  // compare every byte, whatever differs first
        for (size_t i = 0; i < n; i++) diff |= unsigned(uint8_t(h[i]) ^ uint8_t(hash[i]));
        ok = diff == 0;
    }
    explicit_bzero(cd, sizeof *cd);
    std::free(cd);
    return ok;
}
