// Password hashing of the database image (see image.h): crypt hashes with a fresh random salt, and
// their check.
#include "image/image.h"
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool random_bytes(char* p, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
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
        if (!crypt_gensalt_rn(prefix, count, rnd, int(sizeof rnd), salt, int(sizeof salt))) continue;
        struct crypt_data* cd = static_cast<struct crypt_data*>(std::calloc(1, sizeof *cd));
        if (!cd) return -1;
        const char* h = crypt_r(password, salt, cd);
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
    const char* h = crypt_r(password, hash, cd);
    int ok = 0;
    size_t n = std::strlen(hash);
    if (h && h[0] == '$' && std::strlen(h) == n) {
        unsigned diff = 0;  // compare every byte, whatever differs first
        for (size_t i = 0; i < n; i++) diff |= unsigned(uint8_t(h[i]) ^ uint8_t(hash[i]));
        ok = diff == 0;
    }
    explicit_bzero(cd, sizeof *cd);
    std::free(cd);
    return ok;
}
