// The web-services bridge, database-process side: the U message exchange of DoUcmd (the virtual
// code's host function) and YX_DoUcmd (the web-services file driver), the wait for a reply, the
// answer to the manager's ACQUIRE (after which the process shows itself as "q4WS" with its
// configuration and PIB number), and the start of a process the manager forked.
//
// A reply is read into a buffer that never grows beyond WS_MSG_MAX; a message that claims more, a
// pipe at end of file or a failing read ends the wait with a failure (-1), never a hang or an
// unbounded allocation.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "bridges/ws/ws.h"
#include "q4/sdata.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

Q4Client* g_pQ4Client = nullptr;
char g_cfname[256];

namespace {

constexpr int32_t WS_ANY_PIB = 0xFFF2;
constexpr int WS_HOSTNAME = 100;
constexpr char WS_UNKNOWN[] = "unknown";
constexpr int WS_ACQUIRE_SIZE = 24;
// Client kinds whose 24-bit value the process's PIB entry keeps.
constexpr int32_t WS_KIND_VALUE_A = 5, WS_KIND_VALUE_B = 7;
int32_t uerror = 0;

// Operation 10 without a manager: local answers by argument 1.
int32_t local_info(int32_t what, unsigned char* data, int32_t length) {
    switch (what) {
    case 2: return 1;
    case 22: return 4;
    case 23: {
        char host[WS_HOSTNAME + 1] = {};
        gethostname(host, WS_HOSTNAME);
        int32_t n = static_cast<int32_t>(strnlen(host, WS_HOSTNAME));
        if (n > length) n = length < 0 ? 0 : length;
        if (data) std::memcpy(data, host, n);
        return -n;
    }
    case 26: {
        int32_t n = sizeof WS_UNKNOWN - 1;
        if (data && length >= n) std::memcpy(data, WS_UNKNOWN, n);
        return -n;
    }
    default: return 0;
    }
}

bool send_message(int32_t handle, int32_t op, int32_t a1, int32_t a2, int32_t a3, unsigned char* data, int32_t n) {
    Q4Client* c = g_pQ4Client;
    DataHeader h{{wsc::SENDMSG, static_cast<uint16_t>(c->client), 0, c->reference},
                 static_cast<uint32_t>(sizeof(UMessage) + n)};
    UMessage m{{handle, op == wsop::SEND ? a1 : op, a1, a2, a3, 0, n}};
    ConvertUMessageOut(&m);
    return SendData(c->msg_out, &h, sizeof h) == 0 && SendData(c->msg_out, &m, sizeof m) == 0 &&
           (n == 0 || SendData(c->msg_out, data, n) == 0);
}

// Reads the reply's words and data into the caller's buffer; the result by operation.
int32_t take_reply(int32_t op, unsigned char* data, int32_t length) {
    Buffer* in = &g_pQ4Client->msgs_in;
    DataHeader h;
    std::memcpy(&h, in->data + in->pos, sizeof h);
    UMessage m{};
    int32_t have = BufferUnread(in) - static_cast<int32_t>(sizeof h);
    if (have >= static_cast<int32_t>(sizeof m)) std::memcpy(&m, in->data + in->pos + sizeof h, sizeof m);
    const unsigned char* payload = in->data + in->pos + sizeof h + sizeof m;
    int32_t payload_n = have - static_cast<int32_t>(sizeof m);
    int32_t r;
    switch (m.w[0]) {
    case wsop::OPEN: case wsop::CREATE: case wsop::UPDATE: case wsop::CUSTOM6: case wsop::CUSTOM8:
    case wsop::LOCAL: case wsop::DELETE: case wsop::CUSTOM15:
        r = m.w[1];
        uerror = m.w[2];
        if (m.w[0] == wsop::UPDATE && r == 0) r = -1;
        break;
    case wsop::READ: case wsop::READ_AT: {
        r = m.w[4];
        uerror = m.w[2];
        int32_t k = r < payload_n ? r : payload_n;
        if (k > length) k = length;
        if (k > 0 && data) {
            std::memcpy(data, payload, k);
            if (k < length) data[k] = mk::SM;
        }
        if (op == wsop::LOCAL) r = -r;
        break;
    }
    case wsop::STATUS: r = m.w[2]; break;
    case wsop::CUSTOM25: r = 0; break;
    default: r = -1; break;
    }
    in->pos += static_cast<int32_t>(sizeof h) + static_cast<int32_t>(h.length);
    if (in->pos > in->end) in->pos = in->end;
    BufferShift(in);
    return r;
}

int32_t exchange(int32_t handle, int32_t op, int32_t a1, int32_t a2, int32_t a3, unsigned char* data, int32_t length,
                 bool from_driver) {
    int32_t n = length == 1 ? 0 : length;
    if (n < 0) n = 0;
    if (n > 0 && data && (op == wsop::OPEN || op == wsop::CREATE || op == wsop::STATUS || op == wsop::DELETE))
        data[n - 1] = 0;   // the name goes NUL-terminated
    if (op == wsop::READ || op == wsop::READ_AT) n = 0;
    if (!send_message(handle, op, a1, a2, a3, data, n)) return -1;
    if (op == wsop::SEND) return 0;
    (void)from_driver;
    if (WaitForMessageReply() != 0) return -1;
    return take_reply(op, data, length);
}

// The host-function slots of the virtual code and of BASIC programs. The data word may be any
// number there: it is taken only when the host's guard finds `length` bytes at it that the caller
// may write (a reply is copied back into it); zero means no data.
int64_t doucmd_slot(int64_t handle, int64_t op, int64_t a1, int64_t a2, int64_t a3, int64_t data, int64_t length) {
    void* p = reinterpret_cast<void*>(data);
    if (p && length > 0 && !px_ptr_ok(p, static_cast<size_t>(length))) {
        errno = EFAULT;
        return -1;
    }
    return DoUcmd(static_cast<int32_t>(handle), static_cast<int32_t>(op), static_cast<int32_t>(a1),
                  static_cast<int32_t>(a2), static_cast<int32_t>(a3), static_cast<unsigned char*>(p),
                  static_cast<int32_t>(length));
}
int64_t setuerror_slot(int64_t code) {
    SetUerrorCode(static_cast<int32_t>(code));
    return 0;
}
int64_t getuerror_slot() { return GetUerrorCode(); }

template <typename R, typename... T>
px_fn slot_fn(R (*f)(T...)) { return reinterpret_cast<px_fn>(f); }

}  // namespace

extern "C" {

void ws_host_slots_fill(void) {
    px_upper[PXU_DOUCMD] = slot_fn(doucmd_slot);
    px_upper[PXU_SETUERR] = slot_fn(setuerror_slot);
    px_upper[PXU_GETUERR] = slot_fn(getuerror_slot);
}

int32_t GetUerrorCode(void) { return uerror; }
void SetUerrorCode(int32_t code) { uerror = code; }

int SendData(int fd, const void* bytes, int32_t n) {
    wsLogData(bytes, n);
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= static_cast<int32_t>(k);
    }
    return 0;
}

int WaitForMessageReply(void) {
    Q4Client* c = g_pQ4Client;
    Buffer* in = &c->msgs_in;
    BufferShift(in);
    int32_t expected = static_cast<int32_t>(sizeof(DataHeader));
    for (;;) {
        if (BufferUnread(in) >= static_cast<int32_t>(sizeof(DataHeader))) {
            DataHeader h;
            std::memcpy(&h, in->data + in->pos, sizeof h);
            if (h.length > static_cast<uint32_t>(WS_MSG_MAX)) return -1;
            expected = static_cast<int32_t>(sizeof h + h.length);
        }
        if (BufferUnread(in) >= expected) break;
        if (BufferAllocate(in, expected) != 0) return -1;
        ssize_t k = read(c->msg_in, in->data + in->end, expected - BufferUnread(in));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;   // the manager is gone: no reply will come
        in->end += static_cast<int32_t>(k);
    }
    DataHeader h;
    std::memcpy(&h, in->data + in->pos, sizeof h);
    if (h.h.command == wsc::SENDMSG && h.length >= sizeof(UMessage)) {
        UMessage m;
        std::memcpy(&m, in->data + in->pos + sizeof h, sizeof m);
        ConvertUMessageIn(&m);
        std::memcpy(in->data + in->pos + sizeof h, &m, sizeof m);
    }
    return 0;
}

int32_t DoUcmd(int32_t handle, int32_t op, int32_t a1, int32_t a2, int32_t a3, unsigned char* data, int32_t length) {
    if (!g_pQ4Client) return op == wsop::LOCAL ? local_info(a1, data, length) : -1;
    if (op == wsop::SEND && handle == -2) {
        if (!send_message(handle, op, a1, a2, a3, data, length == 1 ? 0 : length)) return -1;
        return WaitForMessageReply() == 0 ? take_reply(op, data, length) : -1;
    }
    return exchange(handle, op, a1, a2, a3, data, length, false);
}

int32_t YX_DoUcmd(rp_request* rq, unsigned char* data, int32_t length) {
    if (!g_pQ4Client) return -1;
    int32_t op = rq->option == wsop::SEND ? rq->w32 : rq->option;
    if (rq->option == wsop::SEND) op = wsop::SEND;
    return exchange(rq->caller, op, rq->w32, rq->w36, rq->w40, data, length, true);
}

int wsAcquireReply(int pib) {
    Q4Client* c = g_pQ4Client;
    if (!c) return 0;
    DataHeader h{{wsc::ACQUIRE, static_cast<uint16_t>(pib), 0, c->reference}, 0};
    SendData(c->msg_out, &h, sizeof h);
    c->client = pib;
    // The process's own PIB entry records the client; the host writes no entry but this process's.
    vm_pib_ws_mark(pib, c->kind == WS_KIND_VALUE_A || c->kind == WS_KIND_VALUE_B, c->value);
    // From here on the process shows itself as the front end's client on its PIB.
    char pib_text[12];
    std::snprintf(pib_text, sizeof pib_text, "%d", pib);
    const char* names[] = {"q4WS", g_cfname, pib_text, "-1"};
    wsArgsShow(names, ws_logging ? 4 : 3);
    return 0;
}

int Q4ClientRun(Q4Client* c) {
    g_pQ4Client = c;
    // The manager passed the ACQUIRE message on: it is read and dropped.
    unsigned char drop[WS_ACQUIRE_SIZE];
    for (int32_t got = 0; got < WS_ACQUIRE_SIZE;) {
        ssize_t k = read(c->msg_in, drop + got, WS_ACQUIRE_SIZE - got);
        if (k <= 0 && errno != EINTR) return -1;
        if (k > 0) got += static_cast<int32_t>(k);
    }
    signal(SIGCHLD, SIG_DFL);
    vm_up.ws_acquire_reply = wsAcquireReply;
    char stty[1] = {0};
    int pib = c->client < 0 ? WS_ANY_PIB : c->client;
    return tesk_init(g_cfname, pib, "", 0, 0, 0, 0, nullptr, nullptr, stty, 0, 0, 1, 0x4000);
}

int (*ws_client_body)(Q4Client* c) = Q4ClientRun;

}  // extern "C"
