// Zelrpc: the packet codec (argument lists <-> data areas and packets, doubles, scrambling, LZ4
// compression, the two message buffers, protocol state) and the connection layer (connection
// table, connect, call, send and read of whole messages over TCP or TLS).
//
// A packet is a 24-byte header followed by a data area: one 8-byte descriptor per argument
// (length, data type), the procedure name's bytes, then the values, each starting at an offset from
// the start of the data area that is a multiple of 4.
//
// Not thread-safe: the buffers, the connection table and the protocol state are process-wide.
#pragma once

#include <stdint.h>
#include <sys/time.h>

struct ssl_st;
struct ssl_ctx_st;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Records

// Counted string of the client API (also called STRING and RPCSTRING); text is not NUL-terminated
// in general.
typedef struct klstring {
    int32_t len;
    char* text;
} klstring;
typedef klstring STRING;
typedef klstring RPCSTRING;

// One argument in memory.
typedef struct qzrpcdata {
    int32_t datatype;  // QZRPC_TYPE_*
    int32_t datalen;   // 1 for a scalar, byte count of a string, element count of an array
    union {
        int32_t qz_int;
        int32_t* qz_int_ptr;
        double qz_dbl;
        double* qz_dbl_ptr;
        char* qz_chr;
        klstring qz_str;
        klstring qz_int64;
    } arg;
} qzrpcdata;

// The packet header: six 32-bit words, most significant byte first under transport 1.
//   word 0: magic (bits 31-24), version (23-16), sequence number (15-0)
//   word 1: data length as sent
//   word 2: key
//   word 3: high version (31-24), compressed (23-16), scrambling type (15-8), reserved (7-0)
//   word 4: status
//   word 5: argument count (31-16), procedure-name length (15-0)
typedef struct qzrpc_header {
    uint32_t magic_version_seq;
    uint32_t datalen;
    uint32_t key;
    uint32_t flags;
    uint32_t status;
    uint32_t argc_namelen;
} qzrpc_header;

// A message buffer: header followed by the data area (data == (char*)hdr + 24).
typedef struct qzrpc_buffer_type {
    qzrpc_header* hdr;
    char* data;
} qzrpc_buffer_type;

// One connection record of qzconarray.
typedef struct qzconnection {
    int32_t used;
    int connection_fd;
    int32_t open;
    char* already_read;
    int32_t num_already_read;
    int32_t transport;
    int32_t version;
    int32_t promotion;
    int32_t ssl_flag;
    struct ssl_ctx_st* sctx;
    struct ssl_st* ssl;
    int32_t ipvsetting;
    int32_t nonblocking;
    int32_t nowaitsnd;
    int32_t nowaitrcv;
    int32_t len_already_read;
    char* serverid;
    int32_t compression_flag;
    int32_t compression_threshold;
    int32_t snd_data_size;
    int32_t real_data_size;
} qzconnection;

// ---------------------------------------------------------------------------------------------
// Constants

enum {
    QZRPC_TYPE_INT = 0,           // 32-bit integer
    QZRPC_TYPE_DOUBLE = 1,        // double, wire form
    QZRPC_TYPE_CHAR = 2,          // bytes followed by a NUL
    QZRPC_TYPE_STRING = 3,        // counted string, no terminator
    QZRPC_TYPE_INT_ARRAY = 4,     // datalen 32-bit integers
    QZRPC_TYPE_DOUBLE_ARRAY = 5,  // datalen doubles
    QZRPC_TYPE_INT64 = 6,         // 64-bit integer written as text, like type 2
    QZRPC_TYPE_MAX = 6
};

enum {
    QZRPC_HEADER_SIZE = 24,
    QZRPC_DESCRIPTOR_SIZE = 8,
    QZRPC_MAX_ARGS = 2048,
    QZRPC_INITIAL_BUFSIZE = 8216,  // header + 8,192
    QZRPC_MAGIC = 0x6C,
    QZRPC_HIGH_VERSION = 2,
    QZRPC_SEQNO_MODULO = 8,
    QZRPC_SHRINK_USES = 100,
    QZRPC_MAX_CONNECTIONS = 1025,  // ids 1 .. 1,023 are handed out
    QZRPC_FIRST_ID = 1,
    QZRPC_LAST_ID = 1023,
    QZRPC_DEFAULT_PORT = 31438,
    QZRPC_DEFAULT_TIMEOUT = 300,   // seconds
    QZRPC_DEFAULT_THRESHOLD = 1024,
    QZRPC_READAHEAD_EXTRA = 8192,
    QZRPC_SERVICE_NAME_SIZE = 128,
    // Largest data area accepted from a header or produced by decompression (default of
    // qzrpc_max_message_size).
    QZRPC_DEFAULT_MAX_MESSAGE = 256 * 1024 * 1024
};

#define QZRPC_DEFAULT_SERVICE "qzrpc"

// Transports.
enum { QZRPC_TRANSPORT_NETWORK = 1, QZRPC_TRANSPORT_HOST = 2 };

// Scrambling.
enum { QZRPC_ENCRYPT_NONE = 0, QZRPC_ENCRYPT_XOR = 1 };
enum { QZRPC_ENCSTATE_OFF = 0, QZRPC_ENCSTATE_ALWAYS = 1, QZRPC_ENCSTATE_ECHO = 2 };

// Layouts of ConvertDouble.
enum {
    QZRPC_DBL_IEEE_BE = 0,      // binary64, most significant byte first (wire form)
    QZRPC_DBL_IEEE_LE = 1,      // binary64, least significant byte first (host)
    QZRPC_DBL_IEEE_WSWAP = 2,   // layout 0 with the bytes of every 16-bit word swapped
    QZRPC_DBL_VAX_D = 8,        // VAX D-floating
    QZRPC_DBL_IEEE_BE_ALT = 0x10
};

// Address-family preferences (qzrpc_set_ipv).
enum {
    QZRPC_IPV4 = 2,
    QZRPC_IPV6 = 10,
    QZRPC_IPV4_IPV6 = 137,
    QZRPC_IPV6_IPV4 = 138,
    QZRPC_IPVANY = 139
};

// qzrpc_error_codes
enum qzrpc_error_codes {
    QZRPC_E_BADID = 81001,         // bad connection id (out of range or slot not in use)
    QZRPC_E_NOTOPEN = 81002,       // connection not open, socket failed or closed by the peer
    QZRPC_E_NOBUFFERS = 81003,     // qzrpc_init not called
    QZRPC_E_BADARG = 81004,        // unknown data type, null pointer with length, bad double
    QZRPC_E_BADMAGIC = 81005,      // wrong magic or version byte
    QZRPC_E_NOSLOT = 81007,        // no free connection slot
    QZRPC_E_BADLEN = 81008,        // bad message or argument length
    QZRPC_E_NOMEM = 81009,         // out of memory (also a failed close)
    QZRPC_E_BADCOUNT = 81010,      // bad argument count in a call or a received header
    QZRPC_E_RESOLVE = 81011,       // node or service cannot be resolved
    QZRPC_E_TIMEOUT = 81015,       // time-out
    QZRPC_E_REFUSED = 81016,       // connection refused
    QZRPC_E_CONNFAIL = 81017,      // connection failed for another reason / nothing tried
    QZRPC_E_SCRAMBLE = 81027,      // scrambling or unscrambling failed
    QZRPC_E_COMPRESS = 81028,      // compression or decompression failed
    QZRPC_E_BADSSLFLAG = 81029,    // TLS flag not 0 or 1
    QZRPC_E_TLS = 81033,           // TLS read or write failed
    QZRPC_E_WOULDBLOCK = 84000,    // the operation would block (no-wait mode)
    QZRPC_E_BODYTIMEOUT = 84001    // time-out while reading the body of a message
};

// ---------------------------------------------------------------------------------------------
// Codec state (process-wide)

extern qzrpc_buffer_type qzrpc_read_buff;
extern qzrpc_buffer_type qzrpc_write_buff;
extern int qzrpc_readbufsiz;
extern int qzrpc_writebufsiz;
extern int qzrpc_read_usecount;
extern int qzrpc_write_usecount;

extern int qzrpc_current_version;       // 1
extern int qzrpc_version_promotion;     // 1: the first message read sets the version
extern int qzrpc_encryption_state;      // 0 never, 1 always, 2 echo the last message's type
extern int qzrpc_encryption_type;       // 0 none, 1 XOR with the version
extern int qzrpc_encryption_type_last;  // scrambling byte of the last message read
extern int qzrpc_cur_seqno;             // 0 .. 7
extern int qzrpc_real_data_size;        // data length before compression / after decompression
extern int qzrpc_snd_data_size;         // data length as sent / as received
extern char* qzrpc_cmpr_buf_ptr;        // compression work buffer
extern int qzrpc_cmpr_buf_len;
extern int qzrpc_max_message_size;      // bound on received and decompressed data lengths

// ---------------------------------------------------------------------------------------------
// Codec

// Allocates the two buffers once and clears connection slots 1 .. 1,023. 0 or 81009.
int qzrpc_init(void);

// Lays count arguments of list (and procname, or none when null) out in the write buffer.
// *packet gets the header's address, *packet_len 24 + the data length. 0 or a code.
int qzrpc_build_packet(int transport, int key, int count, qzrpcdata* list, const char* procname,
                       char** packet, int* packet_len);
int qzrpc_build_packet_compress(int transport, int key, int count, qzrpcdata* list,
                                const char* procname, char** packet, int* packet_len,
                                int compress_flag, int threshold);

// Fills count records of list from the data area (length len) whose descriptor table holds
// *total_count descriptors; with procname_len > 0 one more record (type 6, the name, not
// terminated) is appended and *total_count raised by one, so list must hold count + 1 records.
// The records point into data, which must outlive them. 0, 81008 or 81004.
int qzrpc_unpack_args(int transport, char* data, int len, int* total_count, int count,
                      int procname_len, qzrpcdata* list);

// Converts 8 bytes in place from layout `from` to layout `to`. 0, or -1 with errno.
int ConvertDouble(void* value, int from, int to);

// Scrambling of a data area in place (type 0 none, 1 XOR with the version). 0 or -1.
int qzrpc_encrypt(int type, char* data, int len, char** out, int* out_len);
int qzrpc_decrypt(int type, char* data, int len, char** out, int* out_len);

// LZ4 block compression of a data area (in place) and decompression (into the read buffer's data
// area). 0 or -1.
int qzrpc_compress(char* data, int len, char** out, int* out_len);
int qzrpc_decompress(char* data, int len, char** out, int* out_len);

// Buffer growth (new header or null; the buffer is unchanged on failure) and shrinking after long
// use (given the size of the message just handled).
qzrpc_header* qzrpc_incr_read_size(int size);
qzrpc_header* qzrpc_incr_write_size(int size);
void qzrpc_reset_readsize(int size);
void qzrpc_reset_writesize(int size);

int qzrpc_get_current_version(void);
int qzrpc_set_current_version(int version);
int qzrpc_get_encryption_state(void);
int qzrpc_set_encryption_state(int state);
int qzrpc_get_encryption_type(void);
int qzrpc_set_encryption_type(int type);
int qzrpc_get_encryption_type_last(void);
int qzrpc_set_compression_flag(int id, int flag);
int qzrpc_set_compression_flag_all(int flag);
int qzrpc_get_compression_flag(int id);
int qzrpc_get_compression_threshold(int id);
int qzrpc_get_snd_data_size(int id);
int qzrpc_get_real_data_size(int id);

// ---------------------------------------------------------------------------------------------
// Connection layer

extern qzconnection qzconarray[QZRPC_MAX_CONNECTIONS];
extern int qzrpc_client_ipvsetting;     // 2
extern struct timeval default_timeout;  // 300 s
extern char qzrpcnam[];                 // "qzrpc"
extern char qzrpc_service_name[QZRPC_SERVICE_NAME_SIZE];
extern int ssl_read_more;

// Time-outs are pointers: null waits without limit; 0 s and 0 us are replaced by 300 s (the
// caller's structure is overwritten).

// Connects to node ("host", "host:port", "[v6addr]:port", "v6addr") and makes the first call with
// the server name. Returns the connection id, or 0 with the code in *status.
int qzrpc_connect(const char* node, const char* server, struct timeval* timeout, int* status);
// The same over TLS. tls_param, when not null, names a PEM file of trusted certificates used to
// verify the server (else the system's default trust store).
int qzrpc_connect_secure(const char* node, const char* server, struct timeval* timeout,
                         int* status, const char* tls_param);
int qzrpc_connect_internal(const char* node, const char* server, struct timeval* timeout,
                           int* status, int ssl_on, const char* tls_param);

int qzrpc_add_connect(int sock);
int qzrpc_reserve_connect(void);
int qzrpc_close(int id);

// The result list must hold the reply's argument count + 1 records (at most 2,049).
int qzrpc_call(int id, const char* procname, int count, qzrpcdata* args, int* result_count,
               qzrpcdata* results, struct timeval* timeout);
int qzrpc_send_packet(int id, int key, int count, qzrpcdata* args, const char* procname,
                      struct timeval* timeout);
int qzrpc_write_message(int id, struct timeval* timeout, char* packet, int len);
int qzrpc_read_packet(int id, int* count, qzrpcdata* results, struct timeval* timeout);
int qzrpc_read_message(int id, int* count, char** data, int* len, int* namelen,
                       struct timeval* timeout);
int qzrpc_readn(int id, char* buf, int min, int max, int* nread, struct timeval* timeout,
                int nowait_check);
int qzrpc_writen(int id, const char* buf, int count, struct timeval* timeout, int nowait_check);

int qzrpc_set_transport(int id, int transport);
int qzrpc_get_transport(int id);
int qzrpc_set_ssl_flag(int id, int flag);
int qzrpc_get_ssl_flag(int id);
struct ssl_st* qzrpc_get_ssl(int id);
struct ssl_ctx_st* qzrpc_get_ssl_context(int id);
char* qzrpc_get_serverid(int id);
int qzrpc_set_ssl(int id, struct ssl_st* ssl);
int qzrpc_set_ssl_context(int id, struct ssl_ctx_st* ctx);
int qzrpc_set_nowait(int id, int flag);
int qzrpc_set_nowaitrcv(int id);
int qzrpc_clear_nowaitrcv(int id);
int qzrpc_set_nonblocking(int id);
int qzrpc_set_blocking(int id);
int qzrpc_get_mode_nonblocking(int id);
int qzrpc_get_socknum(int id);
int qzrpc_set_ipv(const char* name);
const char* qzrpc_get_ipv(void);
const char* qzrpc_get_sessionipv(int id);
void qzrpc_set_service_name(const char* name);
void qzrpc_set_debug(int level);
void qzrpc_set_debug_file(const char* name);

#ifdef __cplusplus
}
#endif
