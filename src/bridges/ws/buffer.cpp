// The web-services bridge's byte buffer, the byte-order converters of its wire records, and its
// log. Logs go to a private folder under the machine's temporary folder, created mode 0700 and
// used only when it belongs to this user; a log file is never opened through a symbolic link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bridges/ws/ws.h"
#include "q4/paths.h"
#include "vmhost/vmhost.h"

// Queues bytes between the bridge's pipes and its message code, swaps record fields between host
// and network order, and writes an optional log. A buffer's unread bytes start at pos and stop at
// end: writers add at end, readers advance pos, and BufferShift moves the rest to the front to
// regain the space. Logging needs ws_logging set before wsLogOpen; if the folder or file is
// refused, log_fd stays negative and later log calls do nothing.
int ws_logging = 0;

namespace {

constexpr char WS_LOG_DIR[] = "q4ws";
constexpr int WS_LOG_LINE = 200;
constexpr int WS_DUMP_WIDTH = 16;
int log_fd = -1;

}  // namespace

extern "C" {

// A size of 0 allocates no data block; the first growth does that.
Buffer* BufferNew(int32_t size) {
    Buffer* b = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (b && BufferAllocate(b, size) != 0) {
        std::free(b);
        return nullptr;
    }
    return b;
}

// For raw storage only: clearing a buffer that still holds a block would leak it.
void BufferConstruct(Buffer* b) { std::memset(b, 0, sizeof *b); }

void BufferDestruct(Buffer* b) {
    std::free(b->data);
    BufferConstruct(b);
}

void BufferDelete(Buffer* b) {
    if (!b) return;
    BufferDestruct(b);
    std::free(b);
}

// The size is the total capacity wanted, not an increment, and a buffer never shrinks. Growth may
// move the block, so pointers into data must be fetched again afterwards.
int BufferAllocate(Buffer* b, int32_t size) {
    if (b->capacity >= size) return 0;
    bool first = b->data == nullptr;
    unsigned char* p = static_cast<unsigned char*>(std::realloc(b->data, size));
    if (!p) {
        b->capacity = 0;
        return errno ? errno : ENOMEM;
    }
    // Only the first block is zeroed; bytes gained by later growth are undefined until written.
    if (first) std::memset(p, 0, size);
    b->data = p;
    b->capacity = size;
    return 0;
}

// Appends all n bytes or none, answering n or 0.
int32_t BufferAppend(Buffer* b, const void* bytes, int32_t n) {
    if (n <= 0) return 0;
    if (b->capacity - b->end < n && BufferAllocate(b, b->end + n) != 0) return 0;
    std::memcpy(b->data + b->end, bytes, n);
    b->end += n;
    return n;
}

int32_t BufferShift(Buffer* b) {
    int32_t unread = BufferUnread(b);
    if (b->pos > 0) {
        // The ranges may overlap, hence memmove. With pos 8 and end 20, 12 bytes move to the front
        // and end becomes 12.
        std::memmove(b->data, b->data + b->pos, unread);
        b->pos = 0;
        b->end = unread;
    }
    return unread;
}

int32_t BufferExtract(Buffer* b, void* out, int32_t n) {
    int32_t k = n < BufferUnread(b) ? n : BufferUnread(b);
    if (k <= 0) return 0;
    std::memcpy(out, b->data + b->pos, k);
    b->pos += k;
    BufferShift(b);
    return k;
}

int32_t BufferCopy(Buffer* to, const Buffer* from, int32_t n) {
    int32_t k = n < BufferUnread(from) ? n : BufferUnread(from);
    return k > 0 ? BufferAppend(to, from->data + from->pos, k) : 0;
}

// Consumes only what BufferCopy really appended, so a failed allocation in the target loses
// nothing from the source.
int32_t BufferMove(Buffer* to, Buffer* from, int32_t n) {
    int32_t k = BufferCopy(to, from, n);
    from->pos += k;
    BufferShift(from);
    return k;
}

void BufferClear(Buffer* b) { b->end = b->pos = 0; }

void ConvertCmndHeaderIn(CmndHeader* h) {
    h->command = ntohs(h->command);
    h->client = ntohs(h->client);
    h->zero = ntohs(h->zero);
    h->reference = ntohs(h->reference);
}
// Swapping to and from network order is the same operation, so the outgoing converters reuse the
// incoming ones. Converting a record twice undoes it.
void ConvertCmndHeaderOut(CmndHeader* h) { ConvertCmndHeaderIn(h); }
void ConvertDataHeaderIn(DataHeader* h) {
    ConvertCmndHeaderIn(&h->h);
    h->length = ntohl(h->length);
}
void ConvertDataHeaderOut(DataHeader* h) { ConvertDataHeaderIn(h); }
void ConvertUMessageIn(UMessage* m) {
    for (int32_t& w : m->w) w = static_cast<int32_t>(ntohl(static_cast<uint32_t>(w)));
}
void ConvertUMessageOut(UMessage* m) { ConvertUMessageIn(m); }

void wsLogClose(void) {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
}

void wsLogOpen(const char* name) {
    if (!ws_logging) return;
    wsLogClose();
    char dir[1100], path[1300];
    std::snprintf(dir, sizeof dir, "%s%s", q4::tmpdir(), WS_LOG_DIR);
    // The result is ignored because the folder may already exist; the lstat below decides whether
    // it is usable, and does not follow a link in its place.
    mkdir(dir, 0700);
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) return;
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    log_fd = vm_machine_fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

void wsLogOut(const char* format, ...) {
    if (!ws_logging || log_fd < 0) return;
    char line[WS_LOG_LINE + 32];
    time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    size_t n = strftime(line, sizeof line, "%b %d %T ", &t);
    va_list ap;
    va_start(ap, format);
    int k = std::vsnprintf(line + n, WS_LOG_LINE, format, ap);
    va_end(ap);
    // vsnprintf answers the length the full text would have had. A 250-character message is stored
    // as 199, and writing 250 would run past the stored text.
    if (k > WS_LOG_LINE - 1) k = WS_LOG_LINE - 1;
    if (k > 0 && write(log_fd, line, n + k) < 0) return;
}

void wsLogData(const void* bytes, int32_t n) {
    if (!ws_logging || log_fd < 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    dprintf(log_fd, "Dumping %d bytes at %p.\n", n, bytes);
    for (int32_t at = 0; at < n; at += WS_DUMP_WIDTH) {
        char hex[WS_DUMP_WIDTH * 2 + 1] = {}, text[WS_DUMP_WIDTH + 1] = {};
        for (int i = 0; i < WS_DUMP_WIDTH; i++) {
            if (at + i < n) {
                unsigned char c = p[at + i];
                std::snprintf(hex + 2 * i, 3, "%02X", c);
                text[i] = c < 32 || c >= 128 ? '.' : static_cast<char>(c);
            } else {
                // Pads a short last row to keep the columns aligned: 20 bytes give a full row and
                // one with 4 bytes and 12 blanks.
                hex[2 * i] = hex[2 * i + 1] = ' ';
                text[i] = ' ';
            }
        }
        dprintf(log_fd, " %04x: %s %s\n", at, hex, text);
    }
}

}  // extern "C"
