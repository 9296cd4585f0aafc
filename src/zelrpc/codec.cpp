// Zelrpc packet codec: argument lists to data areas and packets and back, double layouts,
// scrambling, LZ4 compression, the two message buffers and the protocol state.
#include "zelrpc/zelrpc.h"
#include "zelrpc/internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <lz4.h>
#include <stdlib.h>
#include <string.h>

// Turns argument lists into packets and packets back into argument lists, using one shared read
// buffer, one shared write buffer and one compression work buffer. Building lays out descriptors,
// procedure name and aligned values in the write buffer, then scrambles, then compresses, and
// writes the header last; a receiver therefore decompresses first, unscrambles next and unpacks
// last. Unpacking works in place, so its results point into the caller's data area. qzrpc_init
// must succeed before a packet can be built. The state is plain globals without locking, and each
// build overwrites the packet before it.
qzrpc_buffer_type qzrpc_read_buff = {nullptr, nullptr};
qzrpc_buffer_type qzrpc_write_buff = {nullptr, nullptr};
// Both buffer sizes count the header as well as the data area, so the room for data is the size
// less QZRPC_HEADER_SIZE.
int qzrpc_readbufsiz = 0;
int qzrpc_writebufsiz = 0;
// Use counts belong to shrink: they count the resets made while a buffer is larger than its
// initial size, and any successful resize sets them back to 0.
int qzrpc_read_usecount = 0;
int qzrpc_write_usecount = 0;

// The low byte of the version goes into the packet header and is also the XOR value of the
// scrambling, so both ends must agree on it.
int qzrpc_current_version = 1;
int qzrpc_version_promotion = 1;
int qzrpc_encryption_state = 0;
int qzrpc_encryption_type = 0;
int qzrpc_encryption_type_last = 0;
int qzrpc_cur_seqno = 0;
// Data length of the last packet built, before compression; qzrpc_snd_data_size holds the length
// after it. The two are equal when the packet went out uncompressed.
int qzrpc_real_data_size = 0;
int qzrpc_snd_data_size = 0;
// Work buffer shared by compression and decompression. It only grows, and its content is
// meaningless once either call has returned.
char* qzrpc_cmpr_buf_ptr = nullptr;
int qzrpc_cmpr_buf_len = 0;
// Upper limit, in bytes, on what qzrpc_decompress will expand a message to.
int qzrpc_max_message_size = QZRPC_DEFAULT_MAX_MESSAGE;

// ---------------------------------------------------------------------------------------------
// Byte order helpers

static inline uint32_t to_transport(int transport, uint32_t v) {
    return transport == QZRPC_TRANSPORT_HOST ? v : htonl(v);
}
static inline uint32_t from_transport(int transport, uint32_t v) {
    return transport == QZRPC_TRANSPORT_HOST ? v : ntohl(v);
}
// Goes through memcpy, so p needs no alignment. Except on the host transport, the value 1 is
// stored as the bytes 00 00 00 01.
static inline void put32(char* p, int transport, uint32_t v) {
    v = to_transport(transport, v);
    memcpy(p, &v, 4);
}
static inline uint32_t get32(const char* p, int transport) {
    uint32_t v;
    memcpy(&v, p, 4);
    return from_transport(transport, v);
}

// ---------------------------------------------------------------------------------------------
// Buffers

int qzrpc_init(void) {
    // A second call changes nothing once both buffers exist. Both allocations are made before a
    // global is touched, so running out of memory leaves the state as it was.
    if (qzrpc_read_buff.hdr && qzrpc_write_buff.hdr) return 0;
    char* r = (char*)malloc(QZRPC_INITIAL_BUFSIZE);
    if (!r) return QZRPC_E_NOMEM;
    char* w = (char*)malloc(QZRPC_INITIAL_BUFSIZE);
    if (!w) {
        free(r);
        return QZRPC_E_NOMEM;
    }
    qzrpc_read_buff.hdr = (qzrpc_header*)r;
    qzrpc_read_buff.data = r + QZRPC_HEADER_SIZE;
    qzrpc_readbufsiz = QZRPC_INITIAL_BUFSIZE;
    qzrpc_read_usecount = 0;
    qzrpc_write_buff.hdr = (qzrpc_header*)w;
    qzrpc_write_buff.data = w + QZRPC_HEADER_SIZE;
    qzrpc_writebufsiz = QZRPC_INITIAL_BUFSIZE;
    qzrpc_write_usecount = 0;
    qzrpc_clear_connections();
    return 0;
}

// Resizes a buffer to exactly size bytes, header included, and can make it smaller too. The block
// may move, so a pointer taken into it earlier, data pointers included, must be fetched again
// afterwards. On failure the old block, its size and its use count stay valid.
static qzrpc_header* grow(qzrpc_buffer_type* b, int* bufsiz, int* uses, int size) {
    if (size < QZRPC_HEADER_SIZE) return nullptr;
    char* p = (char*)realloc(b->hdr, (size_t)size);
    if (!p) return nullptr;
    b->hdr = (qzrpc_header*)p;
    b->data = p + QZRPC_HEADER_SIZE;
    *bufsiz = size;
    *uses = 0;
    return b->hdr;
}

qzrpc_header* qzrpc_incr_read_size(int size) {
    return grow(&qzrpc_read_buff, &qzrpc_readbufsiz, &qzrpc_read_usecount, size);
}

qzrpc_header* qzrpc_incr_write_size(int size) {
    return grow(&qzrpc_write_buff, &qzrpc_writebufsiz, &qzrpc_write_usecount, size);
}

// Gives memory back only after a large buffer has been reset repeatedly, so that one big message
// does not cause a resize each time. A successful resize in between restarts the count.
static void shrink(qzrpc_buffer_type* b, int* bufsiz, int* uses, int size) {
    if (!b->hdr || *bufsiz <= QZRPC_INITIAL_BUFSIZE) return;
    // The count is compared before its increment: with a limit of 10, eleven calls return here and
    // the twelfth resizes.
    int before = (*uses)++;
    if (before <= QZRPC_SHRINK_USES) return;
    if (size < QZRPC_INITIAL_BUFSIZE) size = QZRPC_INITIAL_BUFSIZE;
    // When the resize fails the count is kept, so the next call tries again at once.
    if (size != *bufsiz && !grow(b, bufsiz, uses, size)) return;
    *uses = 0;
}

void qzrpc_reset_readsize(int size) {
    shrink(&qzrpc_read_buff, &qzrpc_readbufsiz, &qzrpc_read_usecount, size);
}

void qzrpc_reset_writesize(int size) {
    shrink(&qzrpc_write_buff, &qzrpc_writebufsiz, &qzrpc_write_usecount, size);
}

// ---------------------------------------------------------------------------------------------
// Doubles

static void reverse8(unsigned char* b) {
    for (int i = 0; i < 4; i++) {
        unsigned char t = b[i];
        b[i] = b[7 - i];
        b[7 - i] = t;
    }
}

// Exchanges the two bytes inside each 16-bit word and leaves the words in their order: 1 2 3 4
// becomes 2 1 4 3. Applying it twice restores the input, so it serves both directions.
static void swap_words(unsigned char* b) {
    for (int i = 0; i < 8; i += 2) {
        unsigned char t = b[i];
        b[i] = b[i + 1];
        b[i + 1] = t;
    }
}

static bool known_layout(int f) {
    return f == QZRPC_DBL_IEEE_BE || f == QZRPC_DBL_IEEE_BE_ALT || f == QZRPC_DBL_IEEE_LE ||
           f == QZRPC_DBL_IEEE_WSWAP || f == QZRPC_DBL_VAX_D;
}

// VAX D-floating: sign, 8-bit exponent (bias 128), 55-bit fraction with a hidden leading 1 after
// the point, stored as four 16-bit words (most significant first), each least significant byte
// first. IEEE binary64 1.f * 2^(E-1023) equals VAX 0.1f * 2^(e-128) for e = E - 894.
static uint64_t vax_bytes_to_bits(const unsigned char* b) {
    uint64_t v = 0;
    for (int w = 0; w < 4; w++) v = (v << 16) | (uint64_t)(b[2 * w] | (b[2 * w + 1] << 8));
    return v;
}

static void vax_bits_to_bytes(uint64_t v, unsigned char* b) {
    for (int w = 3; w >= 0; w--) {
        b[2 * w] = (unsigned char)(v & 0xFF);
        b[2 * w + 1] = (unsigned char)((v >> 8) & 0xFF);
        v >>= 16;
    }
}

// Converts eight bytes in place, going through IEEE most significant byte first, so that each
// layout needs only one step in and one step out. EINVAL and ERANGE leave the value untouched. A
// conversion from VAX to another layout stores its result and still returns -1, with EDOM, so a
// caller must look at errno to tell the cases apart.
int ConvertDouble(void* value, int from, int to) {
    if (!value || !known_layout(from) || !known_layout(to)) {
        errno = EINVAL;
        return -1;
    }
    // The alternative big-endian code means the same bytes, so folding it here lets the equality
    // test below catch that pair too.
    if (from == QZRPC_DBL_IEEE_BE_ALT) from = QZRPC_DBL_IEEE_BE;
    if (to == QZRPC_DBL_IEEE_BE_ALT) to = QZRPC_DBL_IEEE_BE;
    if (from == to) return 0;
    unsigned char b[8];
    memcpy(b, value, 8);
    bool from_vax = false;

    // Source to IEEE binary64, most significant byte first.
    if (from == QZRPC_DBL_VAX_D) {
        uint64_t v = vax_bytes_to_bits(b);
        uint64_t sign = v >> 63;
        uint64_t exp = (v >> 55) & 0xFF;
        uint64_t frac = v & ((1ull << 55) - 1);
        uint64_t bits;
        // A zero exponent is read as zero whatever the sign and fraction bits hold.
        if (exp == 0) {
            bits = 0;
        } else {
            uint64_t e = exp + 894;
            // The VAX fraction has 55 bits and IEEE has 52, so the lowest three are cut off
            // without rounding. An exponent of 129 becomes 1023, which is 1.0 again.
            bits = (sign << 63) | (e << 52) | (frac >> 3);
        }
        for (int i = 7; i >= 0; i--) {
            b[i] = (unsigned char)(bits & 0xFF);
            bits >>= 8;
        }
        from_vax = true;
    } else if (from == QZRPC_DBL_IEEE_LE) {
        reverse8(b);
    } else if (from == QZRPC_DBL_IEEE_WSWAP) {
        swap_words(b);
    }

    // IEEE most significant byte first to the target.
    if (to == QZRPC_DBL_IEEE_LE) {
        reverse8(b);
    } else if (to == QZRPC_DBL_IEEE_WSWAP) {
        swap_words(b);
    } else if (to == QZRPC_DBL_VAX_D) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; i++) bits = (bits << 8) | b[i];
        uint64_t sign = bits >> 63;
        int64_t e = (int64_t)((bits >> 52) & 0x7FF);
        uint64_t frac = bits & ((1ull << 52) - 1);
        uint64_t v;
        // Negative zero also comes here and loses its sign.
        if (e == 0 && frac == 0) {
            v = 0;
        } else {
            int64_t ve = e - 894;
            // Only IEEE exponents 895 to 1149 fit the 8-bit VAX field, that is magnitudes from
            // 2^-128 up to just below 2^127. Denormals, infinities and NaNs are refused along with
            // the rest.
            if (e == 0 || e == 0x7FF || ve < 1 || ve > 255) {
                errno = ERANGE;
                return -1;
            }
            v = (sign << 63) | ((uint64_t)ve << 55) | (frac << 3);
        }
        vax_bits_to_bytes(v, b);
    }
    memcpy(value, b, 8);
    if (from_vax) {
        errno = EDOM;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Scrambling

static int scramble(int type, char* data, int len, char** out, int* out_len) {
    if (type != QZRPC_ENCRYPT_NONE && type != QZRPC_ENCRYPT_XOR) return -1;
    if (type == QZRPC_ENCRYPT_XOR && data) {
        unsigned char k = (unsigned char)(qzrpc_current_version & 0xFF);
        for (int i = 0; i < len; i++) data[i] = (char)(data[i] ^ k);
    }
    if (out) *out = data;
    if (out_len) *out_len = len;
    return 0;
}

int qzrpc_encrypt(int type, char* data, int len, char** out, int* out_len) {
    return scramble(type, data, len, out, out_len);
}

int qzrpc_decrypt(int type, char* data, int len, char** out, int* out_len) {
    return scramble(type, data, len, out, out_len);
}

// ---------------------------------------------------------------------------------------------
// Compression

static bool cmpr_reserve(int64_t size) {
    if (size <= qzrpc_cmpr_buf_len) return true;
    if (size > 0x7FFFFFFF) return false;
    char* p = (char*)realloc(qzrpc_cmpr_buf_ptr, (size_t)size);
    if (!p) return false;
    qzrpc_cmpr_buf_ptr = p;
    qzrpc_cmpr_buf_len = (int)size;
    return true;
}

// Compresses in place. When the compressed form is not shorter than the input the data are left
// as they are and *out_len is len, so the caller sends them uncompressed.
int qzrpc_compress(char* data, int len, char** out, int* out_len) {
    if (!data || len <= 0 || len > LZ4_MAX_INPUT_SIZE) return -1;
    // This is LZ4's worst-case output size, so incompressible input still fits: 1,000 bytes need
    // 1,000 + 3 + 16 = 1,019.
    int64_t worst = (int64_t)len + len / 255 + 16;
    if (!cmpr_reserve(worst)) return -1;
    int r = LZ4_compress_default(data, qzrpc_cmpr_buf_ptr, len, (int)worst);
    if (r <= 0) return -1;
    if (r < len) {
        memcpy(data, qzrpc_cmpr_buf_ptr, (size_t)r);
        len = r;
    }
    if (out) *out = data;
    if (out_len) *out_len = len;
    return 0;
}

// Decompresses into the read buffer's data area. The work buffer grows until the block decodes,
// bounded by what an LZ4 block of this length can expand to and by qzrpc_max_message_size.
int qzrpc_decompress(char* data, int len, char** out, int* out_len) {
    if (!data || len <= 0) return -1;
    // Computed in 64 bits, since 255 times a large length would overflow an int.
    int64_t bound = (int64_t)len * 255 + 64;
    if (bound > qzrpc_max_message_size) bound = qzrpc_max_message_size;
    if (qzrpc_cmpr_buf_len < QZRPC_INITIAL_BUFSIZE && !cmpr_reserve(QZRPC_INITIAL_BUFSIZE)) return -1;
    int r;
    for (;;) {
        // The output limit is the smaller of the work buffer and the bound, so a buffer left large
        // by an earlier message does not loosen the bound.
        int cap = qzrpc_cmpr_buf_len < bound ? qzrpc_cmpr_buf_len : (int)bound;
        r = LZ4_decompress_safe(data, qzrpc_cmpr_buf_ptr, len, cap);
        if (r >= 0) break;
        // LZ4 gives a negative result both for a damaged block and for too little room. Only when
        // the full bound has been offered is the block known to be unusable.
        if (cap >= bound) return -1;
        // Small buffers grow eightfold and larger ones double: 16,384 goes to 131,072 and then to
        // 262,144, if the bound allows. The buffer is still below the bound here, so each round
        // makes it larger and the loop ends.
        int64_t next = qzrpc_cmpr_buf_len <= 65535 ? (int64_t)qzrpc_cmpr_buf_len * 8
                                                   : (int64_t)qzrpc_cmpr_buf_len * 2;
        if (next > bound) next = bound;
        if (!cmpr_reserve(next)) return -1;
    }
    // A block that decodes to nothing counts as a failure.
    if (r <= 0) return -1;
    if (!qzrpc_read_buff.hdr) return -1;
    // Growing may move the read buffer, and data may lie inside it. That is harmless to the
    // decoding because the result already sits in the work buffer, but the caller must go on with
    // *out rather than its old pointer.
    if (r + QZRPC_HEADER_SIZE > qzrpc_readbufsiz && !qzrpc_incr_read_size(r + QZRPC_HEADER_SIZE))
        return -1;
    memcpy(qzrpc_read_buff.data, qzrpc_cmpr_buf_ptr, (size_t)r);
    if (out) *out = qzrpc_read_buff.data;
    if (out_len) *out_len = r;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Building

static inline int64_t align4(int64_t p) { return (p + 3) & ~(int64_t)3; }

// Bytes a value of the given type and length takes in the data area (0 for unknown types).
static inline int64_t value_bytes(int type, int64_t len) {
    switch (type) {
    case QZRPC_TYPE_INT: return 4;
    case QZRPC_TYPE_DOUBLE: return 8;
    case QZRPC_TYPE_CHAR:
    case QZRPC_TYPE_INT64: return len + 1;
    case QZRPC_TYPE_STRING: return len;
    case QZRPC_TYPE_INT_ARRAY: return 4 * len;
    case QZRPC_TYPE_DOUBLE_ARRAY: return 8 * len;
    default: return 0;
    }
}

int qzrpc_build_packet(int transport, int key, int count, qzrpcdata* list, const char* procname,
                       char** packet, int* packet_len) {
    // A compress flag of 0 turns compression off, whatever the threshold.
    return qzrpc_build_packet_compress(transport, key, count, list, procname, packet, packet_len,
                                       0, 0);
}

// Builds a whole packet in the write buffer and returns a pointer into that buffer, not a copy.
// The packet must be sent or copied before the next build or resize. A failure part of the way
// through has already overwritten the previous packet.
int qzrpc_build_packet_compress(int transport, int key, int count, qzrpcdata* list,
                                const char* procname, char** packet, int* packet_len,
                                int compress_flag, int threshold) {
    if (!qzrpc_write_buff.hdr) return QZRPC_E_NOBUFFERS;
    if (count < 0 || count > QZRPC_MAX_ARGS || (count > 0 && !list)) return QZRPC_E_BADLEN;
    size_t namelen = procname ? strlen(procname) : 0;
    // The header has 16 bits for the name length.
    if (namelen > 0xFFFF) return QZRPC_E_BADLEN;

    // Offsets are relative to the data area. Descriptors come first, then the name, then the
    // values, so the position of the first value is known before any value is looked at.
    int64_t pos = (int64_t)QZRPC_DESCRIPTOR_SIZE * count + (int64_t)namelen;
    if (QZRPC_HEADER_SIZE + pos > qzrpc_writebufsiz &&
        !qzrpc_incr_write_size((int)(QZRPC_HEADER_SIZE + pos)))
        return QZRPC_E_NOMEM;
    // The name is stored without a terminator; the header carries its length.
    if (namelen) memcpy(qzrpc_write_buff.data + QZRPC_DESCRIPTOR_SIZE * count, procname, namelen);

    for (int i = 0; i < count; i++) {
        const qzrpcdata* a = &list[i];
        int type = a->datatype;
        int64_t len = a->datalen;
        const void* src = nullptr;
        switch (type) {
        case QZRPC_TYPE_INT:
        case QZRPC_TYPE_DOUBLE: break;
        case QZRPC_TYPE_CHAR:
        case QZRPC_TYPE_INT64:
            src = a->arg.qz_chr;
            if (len < 0 || (len > 0 && !src)) return QZRPC_E_BADARG;
            break;
        case QZRPC_TYPE_STRING:
            // A string without text contributes no bytes; its descriptor keeps the record's length,
            // as the format gives it (a text's own length otherwise).
            src = a->arg.qz_str.text;
            len = src ? a->arg.qz_str.len : a->datalen;
            if (len < 0) return QZRPC_E_BADARG;
            break;
        case QZRPC_TYPE_INT_ARRAY:
            src = a->arg.qz_int_ptr;
            if (len < 0 || (len > 0 && !src)) return QZRPC_E_BADARG;
            break;
        case QZRPC_TYPE_DOUBLE_ARRAY:
            src = a->arg.qz_dbl_ptr;
            if (len < 0 || (len > 0 && !src)) return QZRPC_E_BADARG;
            break;
        default: return QZRPC_E_BADARG;
        }
        const int64_t end_of_last = pos;
        // A value that would start at offset 21 starts at 24, after three bytes of padding. The
        // unpacker applies the same rounding and would read the wrong bytes without it.
        pos = align4(pos);
        int64_t bytes = type == QZRPC_TYPE_STRING && !src ? 0 : value_bytes(type, len);
        int64_t need = QZRPC_HEADER_SIZE + pos + bytes;
        if (need > 0x7FFFFFFF) return QZRPC_E_NOMEM;
        // The room is checked for each value, so the buffer may move in the middle of a build.
        // That is why the data pointer is taken again below on every pass.
        if (need > qzrpc_writebufsiz && !qzrpc_incr_write_size((int)need)) return QZRPC_E_NOMEM;
        char* data = qzrpc_write_buff.data;
        // The padding before a value is zeroed: nothing of the buffer's earlier use goes out.
        memset(data + end_of_last, 0, (size_t)(pos - end_of_last));
        char* v = data + pos;
        switch (type) {
        case QZRPC_TYPE_INT: put32(v, transport, (uint32_t)a->arg.qz_int); break;
        case QZRPC_TYPE_DOUBLE:
            memcpy(v, &a->arg.qz_dbl, 8);
            // Doubles travel most significant byte first on every transport, the host transport
            // included; only 32-bit integers depend on the transport.
            if (ConvertDouble(v, QZRPC_DBL_IEEE_LE, QZRPC_DBL_IEEE_BE) != 0) return QZRPC_E_BADARG;
            break;
        case QZRPC_TYPE_CHAR:
        case QZRPC_TYPE_INT64:
            if (len) memcpy(v, src, (size_t)len);
            // The terminator is written even for an empty value, which therefore takes one byte.
            v[len] = 0;
            break;
        case QZRPC_TYPE_STRING:
            if (src && len) memcpy(v, src, (size_t)len);
            break;
        case QZRPC_TYPE_INT_ARRAY: {
            const int32_t* p = (const int32_t*)src;
            if (transport == QZRPC_TRANSPORT_HOST && len) {
                memcpy(v, p, (size_t)len * 4);
            } else {
                for (int64_t k = 0; k < len; k++) put32(v + 4 * k, transport, (uint32_t)p[k]);
            }
            break;
        }
        case QZRPC_TYPE_DOUBLE_ARRAY: {
            const unsigned char* p = (const unsigned char*)src;
            for (int64_t k = 0; k < len; k++) {
                unsigned char* d = (unsigned char*)v + 8 * k;
                const unsigned char* s = p + 8 * k;
                for (int j = 0; j < 8; j++) d[j] = s[7 - j];
            }
            break;
        }
        }
        // For a single integer or double the length is passed on as the caller gave it; the type
        // alone fixes the size.
        char* desc = data + QZRPC_DESCRIPTOR_SIZE * i;
        put32(desc, transport, (uint32_t)len);
        put32(desc + 4, transport, (uint32_t)type);
        pos += bytes;
    }

    int datalen = (int)pos;
    int scrambled = 0;
    int stype = 0;
    // One state always applies the configured type, the other applies the type held in
    // qzrpc_encryption_type_last. In any other case stype stays 0 and the data go out plain.
    if (qzrpc_encryption_state == QZRPC_ENCSTATE_ALWAYS && qzrpc_encryption_type != 0)
        stype = qzrpc_encryption_type;
    else if (qzrpc_encryption_state == QZRPC_ENCSTATE_ECHO && qzrpc_encryption_type_last > 0)
        stype = qzrpc_encryption_type_last;
    if (stype) {
        // Scrambling has to come before compression because the reader undoes them in the opposite
        // order. XOR with a constant byte keeps repeated sequences repeated, so LZ4 can still find
        // them.
        if (qzrpc_encrypt(stype, qzrpc_write_buff.data, datalen, nullptr, nullptr) != 0)
            return QZRPC_E_SCRAMBLE;
        scrambled = stype;
    }
    qzrpc_real_data_size = datalen;

    int compressed = 0;
    // The threshold is inclusive: with 1,000, a data area of 1,000 bytes is compressed and one of
    // 999 is not.
    if (compress_flag > 0 && datalen > 0 && datalen >= threshold) {
        int newlen = datalen;
        if (qzrpc_compress(qzrpc_write_buff.data, datalen, nullptr, &newlen) != 0)
            return QZRPC_E_COMPRESS;
        // The flag is set only when the data really shrank, because otherwise qzrpc_compress left
        // them uncompressed and a reader must not try to decode them.
        if (newlen < datalen) {
            datalen = newlen;
            compressed = 1;
        }
    }
    qzrpc_snd_data_size = datalen;

    // The header is written after the last possible resize and is neither scrambled nor
    // compressed, so a reader can learn from it how to treat the data.
    char* h = (char*)qzrpc_write_buff.hdr;
    // Magic, version and sequence number share one word: version 2 with sequence 5 gives 02 00 05
    // as its lower three bytes. The modulo must keep the number within 16 bits or it would run
    // into the version.
    uint32_t w0 = ((uint32_t)((QZRPC_MAGIC << 8) | (qzrpc_current_version & 0xFF)) << 16) |
                  (uint32_t)qzrpc_cur_seqno;
    // Builds that fail return earlier, so they use up no sequence number.
    qzrpc_cur_seqno = (qzrpc_cur_seqno + 1) % QZRPC_SEQNO_MODULO;
    put32(h, transport, w0);
    // This is the length as sent, after any compression.
    put32(h + 4, transport, (uint32_t)datalen);
    put32(h + 8, transport, (uint32_t)key);
    // A compressed packet with scramble type 1 has 0x010100 in the lower 24 bits; the top byte is
    // the high version.
    put32(h + 12, transport,
          ((uint32_t)QZRPC_HIGH_VERSION << 24) | ((uint32_t)compressed << 16) |
              ((uint32_t)(scrambled & 0xFF) << 8));
    put32(h + 16, transport, 0);
    // Three arguments and a ten-byte name give 0x0003000A.
    put32(h + 20, transport, ((uint32_t)count << 16) | (uint32_t)namelen);
    if (packet) *packet = h;
    if (packet_len) *packet_len = datalen + QZRPC_HEADER_SIZE;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Unpacking

int qzrpc_unpack_args(int transport, char* data, int len, int* total_count, int count,
                      int procname_len, qzrpcdata* list) {
    // An area of zero bytes is refused even when no arguments are expected.
    if (!data || len <= 0 || !total_count) return QZRPC_E_BADLEN;
    int total = *total_count;
    if (total < 0 || total > QZRPC_MAX_ARGS || count < 0 || count > total || procname_len < 0)
        return QZRPC_E_BADLEN;
    // With a name present, list needs count + 1 entries.
    if ((count > 0 || procname_len > 0) && !list) return QZRPC_E_BADLEN;
    int64_t desc_end = (int64_t)QZRPC_DESCRIPTOR_SIZE * total;
    if (desc_end > len) return QZRPC_E_BADLEN;
    int64_t pos = desc_end + procname_len;
    if (pos > len) return QZRPC_E_BADLEN;

    for (int i = 0; i < count; i++) {
        qzrpcdata* r = &list[i];
        // Clearing the value first means that an empty array or text comes back as a null pointer.
        memset(&r->arg, 0, sizeof r->arg);
        const char* desc = data + QZRPC_DESCRIPTOR_SIZE * i;
        int32_t dlen = (int32_t)get32(desc, transport);
        int32_t type = (int32_t)get32(desc + 4, transport);
        pos = align4(pos);
        if (dlen < 0) return QZRPC_E_BADLEN;
        int64_t bytes = (type >= 0 && type <= QZRPC_TYPE_MAX) ? value_bytes(type, dlen) : 0;
        // Checked before the value is touched, and in 64 bits: an array claiming 1,000 integers
        // needs 4,000 bytes after pos, or the packet is refused. It also catches an alignment step
        // that went past the end.
        if (pos + bytes > len) return QZRPC_E_BADLEN;
        char* v = data + pos;
        switch (type) {
        case QZRPC_TYPE_INT: r->arg.qz_int = (int32_t)get32(v, transport); break;
        case QZRPC_TYPE_DOUBLE:
            if (ConvertDouble(v, QZRPC_DBL_IEEE_BE, QZRPC_DBL_IEEE_LE) != 0) return QZRPC_E_BADARG;
            memcpy(&r->arg.qz_dbl, v, 8);
            break;
        case QZRPC_TYPE_CHAR:
        case QZRPC_TYPE_INT64:
            // The value must carry its terminator, or readers of qz_chr run past it.
            if (v[dlen] != 0) return QZRPC_E_BADARG;
            r->arg.qz_chr = dlen ? v : nullptr;
            break;
        case QZRPC_TYPE_STRING:
            r->arg.qz_str.len = dlen;
            // The text has no terminator, so readers must use the length. Unlike the text types,
            // an empty string still gets a non-null pointer.
            r->arg.qz_str.text = v;
            break;
        case QZRPC_TYPE_INT_ARRAY:
            if (dlen) {
                if (transport != QZRPC_TRANSPORT_HOST)
                    for (int32_t k = 0; k < dlen; k++) {
                        uint32_t x = get32(v + 4 * k, transport);
                        memcpy(v + 4 * k, &x, 4);
                    }
                r->arg.qz_int_ptr = (int32_t*)v;
            }
            break;
        case QZRPC_TYPE_DOUBLE_ARRAY:
            if (dlen) {
                for (int32_t k = 0; k < dlen; k++)
                    if (ConvertDouble(v + 8 * k, QZRPC_DBL_IEEE_BE, QZRPC_DBL_IEEE_LE) != 0)
                        return QZRPC_E_BADARG;
                r->arg.qz_dbl_ptr = (double*)v;
            }
            break;
        default: return QZRPC_E_BADARG;
        }
        // Type and length are stored only once the value has been accepted. After an error the
        // earlier entries are complete, but this one is not.
        r->datatype = type;
        r->datalen = dlen;
        pos += bytes;
    }

    // The name is added as one more entry, at index count even when the packet holds more
    // descriptors than were asked for. It points at unterminated bytes, so its length must be
    // used.
    if (procname_len > 0) {
        qzrpcdata* r = &list[count];
        memset(&r->arg, 0, sizeof r->arg);
        r->datatype = QZRPC_TYPE_INT64;
        r->datalen = procname_len;
        r->arg.qz_str.len = procname_len;
        r->arg.qz_str.text = data + desc_end;
        *total_count = total + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Accessors

int qzrpc_get_current_version(void) { return qzrpc_current_version; }

// Choosing a version explicitly also clears the promotion flag. It changes the scrambling byte
// too, so it must not happen between scrambling and unscrambling the same data.
int qzrpc_set_current_version(int version) {
    if (version != 1 && version != 2) return -1;
    qzrpc_current_version = version;
    qzrpc_version_promotion = 0;
    return 0;
}

int qzrpc_get_encryption_state(void) { return qzrpc_encryption_state; }

int qzrpc_set_encryption_state(int state) {
    // The version must be raised above 1 first; under version 1 even state 0 is refused.
    if (state < 0 || state > 2 || qzrpc_current_version <= 1) return -1;
    qzrpc_encryption_state = state;
    return 0;
}

int qzrpc_get_encryption_type(void) { return qzrpc_encryption_type; }

// The type can be set under either version, but building uses it only while the state is
// QZRPC_ENCSTATE_ALWAYS.
int qzrpc_set_encryption_type(int type) {
    if (type != 0 && type != 1) return -1;
    qzrpc_encryption_type = type;
    return 0;
}

int qzrpc_get_encryption_type_last(void) { return qzrpc_encryption_type_last; }
