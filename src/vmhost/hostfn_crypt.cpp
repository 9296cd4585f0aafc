// Encrypt and Decrypt: the parameter-string driven encryption service of the virtual code and BASIC
// programs (classic one-way encoding, AES-128 counter mode step by step or in one call with mark
// escaping, AES-256-CBC, and the reversible test encoding). Stored values depend on the constants
// below and on the machine's key, so none of them may change.
// Contract: 0 or a negative result; the cipher state is per process, one stream at a time. The
// one-call decryption works on a copy sized to its input, and each AES-256 step finalises its cipher
// and reports the bytes it produced, so that no block is lost.
//
// Every stream starts from a fresh random counter block or initialisation vector, carried with the
// data, so that two encryptions of one text under one key never share a key stream:
// - one call (3): the output starts with the pair ESC, FORM_IV (a pair the mark escaping never
//   writes), then the escaped 16-byte counter block, then the escaped cipher text;
// - AES-256-CBC (5): the output is FORM_IV, the 16-byte vector, the cipher text (a length of 1 more
//   than a multiple of 16; the cipher text alone is a multiple of 16);
// - counter steps (1, 2): Encrypt's key set-up writes the stream's 16-byte counter block to its output;
//   Decrypt's key set-up takes it as its second argument.
// What a call reads and writes is bounded by the areas its caller owns (`areas`): a length or size in
// the parameter string that reaches past the input or the output is refused (-1; -3 for the one-call
// output) before a byte is written.
//
// Values stored before streams carried their start (no ESC, FORM_IV pair; a CBC text of whole blocks;
// a counter set-up given no block) are read with the machine's value as the start, as they were made.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include "q4/sdata.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace {

enum : unsigned char { ESC = 0xF0, LOW_NIBBLE = 0x0F, FORM_IV = 0x01 };  // mark escaping; stream start
using mk::AM;
using mk::SM;
enum { KEY_MAX = 32, IV_LEN = 32, AES128_KEY = 16, BLOCK = 16, CLASSIC_SIZE = 8 };
enum { CTR_HEAD_MAX = 2 + 2 * BLOCK, CBC_HEAD = 1 + BLOCK };  // room the carried start takes
enum alg : int { A_CLASSIC = 0, A_KEY = 1, A_CTR = 2, A_ONECALL = 3, A_CBC_NEW = 4, A_CBC_STEP = 5,
                 A_CBC_END = 6, A_UNESCAPE = 7, A_TEST = 0x56 };
enum { CR_OK = 0, CR_BAD = -1, CR_KEYLEN = -2, CR_ROOM = -3, CR_SETUP = -4 };
enum { PH_NONE = 0, PH_ENC = 1, PH_DEC = 2 };
enum { LOG_BUILTIN_IV = 97 };  // error-log code: the built-in value is in use, or the key file is bad

// The installation's constants (fixed for every stored value).
constexpr uint64_t CLASSIC_MUL = 0x5DEECE66DULL;
constexpr uint64_t CLASSIC_ADD = 0x2545F4914F6CDD1DULL;
constexpr unsigned KEY_FACTOR = 13;
constexpr int TEST_PERM[8] = {5, 2, 7, 0, 3, 6, 1, 4};  // bit i moves to TEST_PERM[i]
const unsigned char BUILTIN_IV[IV_LEN] = {
    0x51, 0x34, 0x9c, 0x2e, 0x71, 0xd8, 0x0b, 0xa5, 0x3f, 0xe2, 0x64, 0x19, 0xc7, 0x8d, 0x52, 0xb0,
    0x26, 0x93, 0xfa, 0x4c, 0x08, 0x6e, 0xb1, 0xd5, 0x7a, 0x3c, 0xe9, 0x14, 0x87, 0x5b, 0xc0, 0x2d};

struct params {
    int algorithm, length, size, keylen;
    unsigned char key[KEY_MAX];
};

// Bytes the caller owns from the input and from the output on (SIZE_MAX: a caller that sized them).
struct areas {
    size_t in, out;
};
constexpr areas kUnbounded = {SIZE_MAX, SIZE_MAX};

bool holds(size_t room, int64_t n) { return n >= 0 && uint64_t(n) <= room; }

// The machine's value: set directly, or read once from the configured key file.
unsigned char iv[IV_LEN];
bool iv_set, iv_warned, key_file_bad;
char key_file[256];
EVP_CIPHER_CTX* ctr;   // the AES-128 counter-mode stream
EVP_CIPHER_CTX* cbc;   // the AES-256-CBC context of algorithms 4 to 6
int cbc_phase;
unsigned char cbc_key[KEY_MAX];

void log_once(const char* text) {
    if (iv_warned) return;
    logperr(LOG_BUILTIN_IV, int(strlen(text)), text);
    iv_warned = true;
}

int hexval(unsigned char c);

// 32 raw bytes, or 64 hexadecimal digits with an optional final newline.
bool key_bytes(const unsigned char* b, ssize_t n, unsigned char* out) {
    if (n == IV_LEN) {
        memcpy(out, b, IV_LEN);
        return true;
    }
    if (n != 2 * IV_LEN && !(n == 2 * IV_LEN + 1 && b[2 * IV_LEN] == '\n')) return false;
    for (int i = 0; i < IV_LEN; i++) {
        int hi = hexval(b[2 * i]), lo = hexval(b[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// The key file: a regular file, not a link, that no group or other user may read or write.
bool load_key_file() {
    const int fd = vm_machine_fd(open(key_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) return false;
    struct stat st;
    unsigned char b[2 * IV_LEN + 2];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & (S_IRWXG | S_IRWXO)))
        n = read(fd, b, sizeof b);
    close(fd);
    const bool ok = n > 0 && key_bytes(b, n, iv);
    OPENSSL_cleanse(b, sizeof b);
    return ok;
}

// The machine's 32-byte value into *v; CR_SETUP when the configured key file cannot be used (no
// stream then runs on another key than the machine's).
int machine_value(const unsigned char** v) {
    if (!iv_set && key_file[0] && !key_file_bad) {
        iv_set = load_key_file();
        key_file_bad = !iv_set;
    }
    if (key_file_bad) {
        log_once("Encrypt: the machine's key file is missing, unreadable, open to others or not 32 bytes");
        return CR_SETUP;
    }
    if (!iv_set) log_once("Encrypt: no machine key set; using the built-in default");
    *v = iv_set ? iv : BUILTIN_IV;
    return CR_OK;
}

int fresh(unsigned char* b, int n) { return RAND_bytes(b, n) == 1 ? CR_OK : CR_SETUP; }

int number(const unsigned char* p, const unsigned char* end, int base) {
    char buf[16] = {};
    size_t n = size_t(end - p) < sizeof buf - 1 ? size_t(end - p) : sizeof buf - 1;
    memcpy(buf, p, n);
    return int(strtol(buf, nullptr, base));
}

// Fields: algorithm (hex), length, size, optional key ending at the string's end or a mark.
int parse(const char* text, params* pr) {
    *pr = params{};
    if (!text) {
        pr->algorithm = A_TEST;
        pr->length = pr->size = -1;
        return 0;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = s + strlen(text);
    const unsigned char* am1 = static_cast<const unsigned char*>(memchr(s, AM, size_t(end - s)));
    if (!*s || *s == AM || !am1) return CR_BAD;
    const unsigned char* am2 = static_cast<const unsigned char*>(memchr(am1 + 1, AM, size_t(end - am1 - 1)));
    if (!am2) return CR_BAD;
    const unsigned char* am3 = static_cast<const unsigned char*>(memchr(am2 + 1, AM, size_t(end - am2 - 1)));
    pr->algorithm = number(s, am1, 16);
    pr->length = number(am1 + 1, am2, 10);
    pr->size = number(am2 + 1, am3 ? am3 : end, 10);
    if (am3)
        for (const unsigned char* k = am3 + 1; k < end && *k != AM && *k != SM && pr->keylen < KEY_MAX; k++)
            pr->key[pr->keylen++] = *k;
    return 0;
}

// The bytes before the terminator, looked for within the input's area only; -1 when it holds none.
int terminated_length(const unsigned char* in, bool stop_at_zero, size_t room) {
    if (!in) return -1;
    for (size_t n = 0; n < room && n < INT32_MAX; n++)
        if (in[n] == SM || (stop_at_zero && !in[n])) return int(n);
    return -1;
}

int classic(params& p, const unsigned char* in, unsigned char* out, const areas& a) {
    if (p.length == -1) p.length = terminated_length(in, true, a.in);
    if (p.length <= 0 || p.size != CLASSIC_SIZE) return CR_BAD;
    if (!holds(a.in, p.length) || !holds(a.out, CLASSIC_SIZE + 2)) return CR_BAD;
    uint64_t v = 0;
    for (int i = 0; i < p.length; i++) v = v * 16 + uint64_t(int64_t(static_cast<signed char>(in[i])));
    v = v * CLASSIC_MUL - CLASSIC_ADD;
    snprintf(reinterpret_cast<char*>(out), CLASSIC_SIZE + 1, "%08X", unsigned(v & 0xFFFFFFFFu));
    out[CLASSIC_SIZE] = SM;
    out[CLASSIC_SIZE + 1] = 0;
    return CR_OK;
}

unsigned char permute(unsigned char b, bool inverse) {
    unsigned char r = 0;
    for (int i = 0; i < 8; i++) {
        int from = inverse ? TEST_PERM[i] : i, to = inverse ? i : TEST_PERM[i];
        if (b & (1u << from)) r |= static_cast<unsigned char>(1u << to);
    }
    return r;
}

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') c = static_cast<unsigned char>(c - 'a' + 'A');
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

int test_encode(params& p, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    static const char digits[] = "0123456789ABCDEF";
    if (p.length == -1) {
        p.length = terminated_length(in, true, a.in);
        p.size = 2 * p.length + 1;
    }
    if (p.length < 1 || 2 * int64_t(p.length) >= p.size) return CR_BAD;
    if (!holds(a.in, p.length) || !holds(a.out, 2 * int64_t(p.length) + 1)) return CR_BAD;
    for (int i = 0; i < p.length; i++) {
        unsigned char b = permute(in[i], false);
        out[2 * i] = static_cast<unsigned char>(digits[b >> 4]);
        out[2 * i + 1] = static_cast<unsigned char>(digits[b & LOW_NIBBLE]);
    }
    out[2 * p.length] = SM;
    *outlen = 2 * p.length;
    return CR_OK;
}

// Digits are read case-blind; the caller's input is not rewritten.
int test_decode(params& p, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    if (p.length == -1) {
        p.length = terminated_length(in, false, a.in);
        p.size = p.length / 2 + 1;
    }
    if (p.length < 1 || p.length % 2 || p.length / 2 >= p.size) return CR_BAD;
    if (!holds(a.in, p.length) || !holds(a.out, p.length / 2 + 1)) return CR_BAD;
    for (int i = 0; i < p.length / 2; i++) {
        int hi = hexval(in[2 * i]), lo = hexval(in[2 * i + 1]);
        if (hi < 0 || lo < 0) return CR_BAD;
        out[i] = permute(static_cast<unsigned char>(hi * 16 + lo), true);
    }
    out[p.length / 2] = SM;
    *outlen = p.length / 2;
    return CR_OK;
}

// Sets up the AES-128 counter stream: key schedule and the 16-byte counter block it starts from.
int ctr_setup(const unsigned char* key, const unsigned char* counter) {
    if (!ctr && !(ctr = EVP_CIPHER_CTX_new())) return CR_SETUP;
    if (EVP_EncryptInit_ex(ctr, EVP_aes_128_ctr(), nullptr, key, counter) != 1) return CR_SETUP;
    return CR_OK;
}

int ctr_step(const unsigned char* in, unsigned char* out, int n, const areas& a = kUnbounded) {
    int got = 0;
    if (!ctr || n < 0 || !holds(a.in, n) || !holds(a.out, n)) return CR_BAD;
    if (n == 0) return CR_OK;
    return EVP_EncryptUpdate(ctr, out, &got, in, n) == 1 ? CR_OK : CR_BAD;
}

// Encrypt's key set-up: a fresh counter block, handed to the caller to keep with the data.
int key_encrypt(const unsigned char* key, unsigned char* out, int* outlen, const areas& a) {
    unsigned char counter[BLOCK];
    if (!key || !out || !holds(a.in, AES128_KEY) || !holds(a.out, BLOCK)) return CR_BAD;
    int r = fresh(counter, BLOCK);
    if (!r) r = ctr_setup(key, counter);
    if (r) return r;
    memcpy(out, counter, BLOCK);
    *outlen = BLOCK;
    return CR_OK;
}

// Decrypt's key set-up: the counter block kept with the data, or none for a stream made before
// streams carried theirs (the machine's value).
int key_decrypt(const unsigned char* counter, const unsigned char* key, const areas& a) {
    const unsigned char* v = counter;
    if (!key || (counter && !holds(a.in, BLOCK)) || !holds(a.out, AES128_KEY)) return CR_BAD;
    int r = v ? CR_OK : machine_value(&v);
    return r ? r : ctr_setup(key, v);
}

int onecall_key(const params& p, unsigned char* key) {
    if (p.keylen && p.keylen != AES128_KEY) return CR_KEYLEN;
    const unsigned char* v = p.key;
    if (!p.keylen) {
        int r = machine_value(&v);
        if (r) return r;
    }
    memcpy(key, v, AES128_KEY);
    for (int i = 0; i < AES128_KEY; i++) key[i] = static_cast<unsigned char>(key[i] * KEY_FACTOR);
    return CR_OK;
}

int escape_out(const unsigned char* b, int n, unsigned char* out, int* outlen) {
    for (int i = 0; i < n; i++) {
        unsigned char c = b[i];
        if (c == ESC || c == AM || c == SM) {
            out[(*outlen)++] = ESC;
            out[(*outlen)++] = c & LOW_NIBBLE;
        } else {
            out[(*outlen)++] = c;
        }
    }
    return CR_OK;
}

// De-escapes n bytes into a fresh area of n bytes (never longer than its input); null when out of
// memory. *len receives the de-escaped length.
unsigned char* unescape(const unsigned char* in, int n, int* len) {
    unsigned char* w = static_cast<unsigned char*>(malloc(size_t(n > 0 ? n : 1)));
    if (!w) return nullptr;
    int k = 0;
    for (int i = 0; i < n; i++)
        w[k++] = (in[i] == ESC && i + 1 < n) ? static_cast<unsigned char>(in[++i] | ESC) : in[i];
    *len = k;
    return w;
}

// The output may double every byte and carries the escaped counter block ahead of the text.
int onecall_encrypt(const params& p, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    unsigned char key[AES128_KEY], block[BLOCK], counter[BLOCK];
    int r = onecall_key(p, key);
    if (r) return r;
    const int64_t most = 2 * int64_t(p.length) + CTR_HEAD_MAX;
    if (p.length < 0 || int64_t(p.size) < most || !holds(a.out, most)) return CR_ROOM;
    if (!holds(a.in, p.length)) return CR_BAD;
    if ((r = fresh(counter, BLOCK)) || (r = ctr_setup(key, counter))) return r;
    out[(*outlen)++] = ESC;
    out[(*outlen)++] = FORM_IV;
    escape_out(counter, BLOCK, out, outlen);
    for (int at = 0; at < p.length; at += BLOCK) {
        int n = p.length - at < BLOCK ? p.length - at : BLOCK;
        if ((r = ctr_step(in + at, block, n))) return r;
        escape_out(block, n, out, outlen);
    }
    return CR_OK;
}

// Sets the stream up from the counter carried at the front of *text (taken off *text and *n), or from
// the machine's value for a text made before streams carried their counter.
int onecall_start(const unsigned char* key, bool carried, const unsigned char** text, int* n) {
    const unsigned char* v = *text;
    if (carried) {
        if (*n < BLOCK) return CR_BAD;
        *text += BLOCK;
        *n -= BLOCK;
    } else {
        int r = machine_value(&v);
        if (r) return r;
    }
    return ctr_setup(key, v);
}

int onecall_decrypt(const params& p, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    unsigned char key[AES128_KEY];
    int r = onecall_key(p, key);
    if (r) return r;
    if (p.length < 0 || !holds(a.in, p.length)) return CR_BAD;
    *outlen = 0;  // the decrypted text starts at the output's first byte
    const bool carried = p.length >= 2 && in[0] == ESC && in[1] == FORM_IV;
    const int skip = carried ? 2 : 0;
    int n = 0;
    unsigned char* w = unescape(in + skip, p.length - skip, &n);
    if (!w) return CR_BAD;
    const unsigned char* text = w;
    if (!(r = onecall_start(key, carried, &text, &n)) && !holds(a.out, n)) r = CR_BAD;
    if (!r)
        for (int at = 0; at < n && !r; at += BLOCK) {
            int piece = n - at < BLOCK ? n - at : BLOCK;
            if (!(r = ctr_step(text + at, out + *outlen, piece))) *outlen += piece;
        }
    free(w);
    return r;
}

// The key of a CBC step: the given one (zero-filled), else the machine's value from the context's
// first step on.
int cbc_key_of(const params& p) {
    if (cbc_phase == PH_NONE) {
        const unsigned char* v = nullptr;
        int r = machine_value(&v);
        if (r) return r;
        memcpy(cbc_key, v, KEY_MAX);
    }
    if (p.keylen) {
        memset(cbc_key, 0, KEY_MAX);
        memcpy(cbc_key, p.key, size_t(p.keylen));
    }
    return CR_OK;
}

// One AES-256-CBC run over n bytes: update and final, so that the last block is produced
// (encryption pads it, decryption removes the padding); *outlen receives the bytes produced.
int cbc_run(bool encrypt, const unsigned char* v, const unsigned char* in, int n, unsigned char* out,
            int* outlen) {
    if (EVP_CipherInit_ex(cbc, EVP_aes_256_cbc(), nullptr, cbc_key, v, encrypt) != 1) return CR_SETUP;
    int a = 0, b = 0;
    if (EVP_CipherUpdate(cbc, out, &a, in, n) != 1) return CR_BAD;
    if (EVP_CipherFinal_ex(cbc, out + a, &b) != 1) return CR_BAD;
    *outlen = a + b;
    return CR_OK;
}

// Encryption: FORM_IV, a fresh vector, the cipher text.
int cbc_encrypt(const params& p, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    int64_t need = CBC_HEAD + (p.length / BLOCK + 1) * BLOCK;
    if (p.size > 0 && p.size < need) return CR_BAD;
    if (!holds(a.in, p.length) || !holds(a.out, need)) return CR_BAD;
    unsigned char v[BLOCK];
    int r = fresh(v, BLOCK);
    if (r) return r;
    out[0] = FORM_IV;
    memcpy(out + 1, v, BLOCK);
    if ((r = cbc_run(true, v, in, p.length, out + CBC_HEAD, outlen))) return r;
    *outlen += CBC_HEAD;
    return CR_OK;
}

// Decryption: the vector carried in front, or whole blocks made with the machine's value. The cipher
// writes up to the whole cipher text's length before it takes the padding off.
int cbc_decrypt(const params& p, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    if (p.size > 0 && p.size < p.length) return CR_BAD;
    if (!holds(a.in, p.length) || !holds(a.out, p.length)) return CR_BAD;
    const unsigned char* v = in + 1;
    if (p.length >= CBC_HEAD + BLOCK && p.length % BLOCK == CBC_HEAD % BLOCK && in[0] == FORM_IV)
        return cbc_run(false, v, in + CBC_HEAD, p.length - CBC_HEAD, out, outlen);
    if (p.length % BLOCK) return CR_BAD;
    int r = machine_value(&v);
    return r ? r : cbc_run(false, v, in, p.length, out, outlen);
}

int cbc_step(const params& p, bool encrypt, const unsigned char* in, unsigned char* out, int* outlen,
             const areas& a) {
    if (!cbc || p.length < 0) return CR_BAD;
    int r = cbc_key_of(p);
    if (r) return r;
    cbc_phase = encrypt ? PH_ENC : PH_DEC;
    return encrypt ? cbc_encrypt(p, in, out, outlen, a) : cbc_decrypt(p, in, out, outlen, a);
}

int cbc_new() {
    if (!cbc && !(cbc = EVP_CIPHER_CTX_new())) return CR_SETUP;
    cbc_phase = PH_NONE;
    return CR_OK;
}

int cbc_end() {
    cbc_phase = PH_NONE;
    EVP_CIPHER_CTX_free(cbc);
    cbc = nullptr;
    return CR_OK;
}

int run(bool encrypt, char* text, const unsigned char* in, unsigned char* out, int* outlen, const areas& a) {
    params p;
    if (parse(text, &p)) return CR_BAD;
    switch (p.algorithm) {
    case A_CLASSIC: return encrypt ? classic(p, in, out, a) : CR_BAD;
    case A_KEY: return encrypt ? key_encrypt(in, out, outlen, a) : key_decrypt(in, out, a);
    case A_CTR: return ctr_step(in, out, p.length, a);
    case A_ONECALL:
        return encrypt ? onecall_encrypt(p, in, out, outlen, a) : onecall_decrypt(p, in, out, outlen, a);
    case A_CBC_NEW: return cbc_new();
    case A_CBC_STEP: return cbc_step(p, encrypt, in, out, outlen, a);
    case A_CBC_END: return cbc_end();
    case A_UNESCAPE: {
        if (encrypt) return CR_OK;
        int n = 0;
        unsigned char* w = p.length >= 0 && holds(a.in, p.length) ? unescape(in, p.length, &n) : nullptr;
        free(w);
        return w ? CR_OK : CR_BAD;
    }
    case A_TEST: return encrypt ? test_encode(p, in, out, outlen, a) : test_decode(p, in, out, outlen, a);
    }
    return CR_BAD;
}

}  // namespace

extern "C" {

void px_crypt_set_iv(const unsigned char v[32]) {
    memcpy(iv, v, IV_LEN);
    iv_set = true;
    key_file_bad = false;
}

void px_crypt_set_key_file(const char* path) {
    if (strlen(path) >= sizeof key_file) {
        key_file_bad = true;
        return;
    }
    strcpy(key_file, path);
    iv_set = key_file_bad = false;
}

int Encrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen) {
    *outlen = 0;
    return run(true, params, in, out, outlen, kUnbounded);
}

int Decrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen) {
    return run(false, params, in, out, outlen, kUnbounded);
}

int px_crypt_within(bool encrypt, char* params, const unsigned char* in, size_t in_room, unsigned char* out,
                    size_t out_room, int* outlen) {
    if (encrypt) *outlen = 0;
    return run(encrypt, params, in, out, outlen, areas{in_room, out_room});
}

int YX_bi_Encrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen) {
    return Encrypt(params, in, out, outlen);
}

int YX_bi_Decrypt(char* params, const unsigned char* in, unsigned char* out, int* outlen) {
    return Decrypt(params, in, out, outlen);
}

}  // extern "C"
