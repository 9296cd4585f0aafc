// TCP/TLS link driver: the entry, its file and connection tables, the open name, the server's
// listening socket (a connection's end is tcp_con.cpp's). Every request on a file is forwarded to the
// peer machine in one exchange (tcp_io.cpp); this file sets up and tears down what it runs over.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridges/drivers/tcp.h"
#include "q4/sdata.h"

// Answers requests on TCP links: rp_drivertcp handles some on this machine and hands the rest to
// tcp_exchange. A file entry points at a connection record, several entries may share one record,
// and the record's use field counts them. The file table can move when it grows, so files are
// passed by index; the connection table keeps its size, so pointers into it stay good. A server
// first opens a name without a file part to get a file number, then starts listening on it, then
// waits for clients.
tcp_file* rp_fdtcp = nullptr;
int rp_maxfdtcp = 0;
tcp_con* rp_fdcon = nullptr;
uint32_t tcptxid = 0;
int IOtries = 0;
int IOfail = 0;

namespace {

constexpr int TCP_DEFAULT_BACKLOG = 2;
// Seconds, since tcp_wait multiplies by 1000 for poll. A time-out of 0 makes tcp_move fail at
// once, and a negative one waits without limit.
constexpr int TCP_DEFAULT_IO = 5;
constexpr int TCP_DEFAULT_TLS = 1;   // both ends are ours: TLS unless the open turns it off

// Zeroed memory leaves use at 0 in each record, which tcp_take_con reads as free.
bool tcp_tables() {
    if (!rp_fdcon) {
        rp_fdcon = static_cast<tcp_con*>(std::calloc(TCP_CONS, sizeof(tcp_con)));
        if (!rp_fdcon) return false;
    }
    return true;
}

// A free file entry (the table grown by 100 when all are used), or -1.
int tcp_take_file() {
    for (int i = 0; i < rp_maxfdtcp; i++)
        if (!rp_fdtcp[i].inuse) return i;
    // The result goes to a separate pointer so that a failed realloc leaves the old table usable.
    // Success may move the table, so no pointer to an entry may be held across this call.
    tcp_file* t = static_cast<tcp_file*>(std::realloc(rp_fdtcp, sizeof(tcp_file) * (rp_maxfdtcp + TCP_FILES_STEP)));
    if (!t) return -1;
    std::memset(t + rp_maxfdtcp, 0, sizeof(tcp_file) * TCP_FILES_STEP);
    rp_fdtcp = t;
    rp_maxfdtcp += TCP_FILES_STEP;
    // The first new entry: growing from 100 to 200 returns 100. It is not marked in use here; the
    // caller does that, so a caller that gives up has nothing to undo.
    return rp_maxfdtcp - TCP_FILES_STEP;
}

// Takes the first record whose use is below 1 and resets it, so nothing from its last owner
// remains. Returns null when all are taken.
tcp_con* tcp_take_con() {
    for (int i = 0; i < TCP_CONS; i++) {
        tcp_con* c = &rp_fdcon[i];
        if (c->use < 1) {
            std::memset(c, 0, sizeof *c);
            // 0 is a valid descriptor, so a closed socket must be -1; tcp_listen tests for >= 0.
            c->lsock = c->dsock = -1;
            c->backlog = TCP_DEFAULT_BACKLOG;
            c->iotime = TCP_DEFAULT_IO;
            c->tls = TCP_DEFAULT_TLS;
            c->level = 0;
            c->use = 1;
            return c;
        }
    }
    return nullptr;
}

// Copies bytes up to the first byte at or above stop (at most n - 1 of them); returns the end.
const unsigned char* copy_field(const unsigned char* p, const unsigned char* end, unsigned char stop, char* out,
                                int n) {
    int k = 0;
    while (p < end && *p < stop) {
        if (k < n - 1) out[k++] = static_cast<char>(*p);
        // Advances even when the output is full, so an overlong field is cut but the caller still
        // lands on its end mark.
        p++;
    }
    out[k] = 0;
    return p;
}

// Applies one key=value option; text without '=' and unknown keys are ignored.
void tcp_option(tcp_con* c, const char* opt) {
    const char* eq = std::strchr(opt, '=');
    if (!eq) return;
    size_t k = eq - opt;
    const char* v = eq + 1;
    // A key may be shortened and in either case, and the first match in the chain wins:
    // "SSLC=a.pem" sets the certificate file, while "ssl=0" reaches sslflag first and turns TLS
    // off.
    auto is = [&](const char* key) { return k > 0 && strncasecmp(opt, key, k) == 0 && k <= std::strlen(key); };
    if (is("sslflag")) c->tls = std::atoi(v) > 0;
    else if (is("sslvalidatecertlevel")) {
        int l = std::atoi(v);
        if (l >= 0 && l <= 2) c->level = static_cast<int16_t>(l);
    } else if (is("sslcertfile")) {
        // A name that does not fit is ignored whole, not cut; an empty field makes the TLS code
        // use its default file.
        if (std::strlen(v) < sizeof c->cert) std::strcpy(c->cert, v);
    } else if (is("sslkeyfile")) {
        if (std::strlen(v) < sizeof c->key) std::strcpy(c->key, v);
    }
}

// Reads the open name into the record: options, host, service and the three integers. Returns
// whether the name has a file part.
bool tcp_parse(tcp_con* c, const rp_request* rq) {
    // The first byte of the name is skipped, so a length of 1 or less leaves p equal to end and
    // nothing is read.
    int n = rq->namelen < 1 ? 1 : rq->namelen;
    if (n > static_cast<int>(sizeof rq->name)) n = sizeof rq->name;
    const unsigned char* p = rq->name + 1;
    const unsigned char* end = rq->name + n;
    const unsigned char* file = p;
    while (p < end && *p < mk::VM) p++;
    bool has_file = p > file;
    if (p < end && *p == mk::VM) {
        p++;
        char opt[TCP_PEM + 32];
        while (p < end && *p != mk::AM && *p != mk::SM) {
            int k = 0;
            while (p < end && *p != ';' && *p < mk::VM) {
                if (k < static_cast<int>(sizeof opt) - 1) opt[k++] = static_cast<char>(*p);
                p++;
            }
            opt[k] = 0;
            tcp_option(c, opt);
            if (p < end && (*p == ';' || *p == mk::VM)) p++;
        }
    }
    if (p >= end || *p == mk::SM) return has_file;
    p = copy_field(p + 1, end, mk::VM, c->host, sizeof c->host);
    if (p < end && *p == mk::VM) p = copy_field(p + 1, end, mk::VM, c->service, sizeof c->service);
    int32_t* ints[] = {&c->backlog, &c->iotime, &c->idletime};
    for (int32_t* v : ints) {
        if (p >= end || *p == mk::SM) break;
        char num[16];
        p = copy_field(p + 1, end, mk::VM, num, sizeof num);
        // An empty field keeps its default: 4, empty, 60 gives backlog 4, iotime still 5 and
        // idletime 60.
        if (num[0]) *v = std::atoi(num);
    }
    return has_file;
}

// Fills the record's IPv4 address. The service is looked up by name first, then read as a number.
uint32_t tcp_resolve(tcp_con* c) {
    c->addr.sin_family = AF_INET;
    servent* se = getservbyname(c->service, "tcp");
    int port = se ? ntohs(se->s_port) : std::atoi(c->service);
    // Text that is no number gives 0 and stops here. Without the upper bound, 70000 would be cut
    // to port 4464 by the cast.
    if (port <= 0 || port > 65535) return rs::NO_PORT;
    c->addr.sin_port = htons(static_cast<uint16_t>(port));
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(c->host, nullptr, &hints, &res) == 0 && res) {
        c->addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    } else if (inet_pton(AF_INET, c->host, &c->addr.sin_addr) != 1) {
        return rs::NO_HOST;
    }
    if (!getprotobyname("tcp")) return rs::NO_PROTO;
    return rs::OK;
}

uint32_t tcp_open(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    int fileno = handle & rph::FILE;
    if (rq->w40 > 0) {   // an open still moving its data: continue it
        // w40 holds the file number plus one, so that 0 can mean no open under way: 4 continues
        // file 3.
        int saved = rq->w40 - 1;
        rq->w40 = rq->w44 = 0;
        if (saved < rp_maxfdtcp && rp_fdtcp[saved].inuse) return tcp_exchange(handle, rq, buf, len, saved);
    }
    int f;
    // A shared open gives a second file number to the connection of an existing file, and must be
    // retried while that connection's moved field is not 0.
    if (handle & rph::SHARE) {
        if (fileno >= rp_maxfdtcp || !rp_fdtcp[fileno].inuse) return rp_fail(rq, rs::BAD_FILE);
        tcp_con* c = rp_fdtcp[fileno].con;
        if (c->moved != 0) return rp_fail(rq, rs::RETRY);
        if ((f = tcp_take_file()) < 0) return rp_fail(rq, rs::NO_RECORD);
        rp_fdtcp[f] = {1, c, 0};
        c->use++;
    } else {
        tcp_con* c = tcp_take_con();
        if (!c) return rp_fail(rq, rs::NO_RECORD);
        bool has_file = tcp_parse(c, rq);
        uint32_t s = tcp_resolve(c);
        // f is set only when the name resolved; any other status returns below before f is read.
        if (s == rs::OK && (f = tcp_take_file()) < 0) s = rs::NO_RECORD;
        if (s != rs::OK) {
            c->use = 0;
            return rp_fail(rq, s);
        }
        // Looks for a client connection to the same address and port with the same TLS setting. If
        // found, the new record goes back by clearing use, which is enough because no socket was
        // opened on it.
        for (int i = 0; i < TCP_CONS; i++) {
            tcp_con* o = &rp_fdcon[i];
            if (o != c && o->use > 0 && o->addr.sin_addr.s_addr == c->addr.sin_addr.s_addr &&
                o->addr.sin_port == c->addr.sin_port && o->tls == c->tls && o->role == TCP_CLIENT) {
                c->use = 0;
                c = o;
                c->use++;
                break;
            }
        }
        rp_fdtcp[f] = {1, c, 0};
        // With no file part there is nothing to ask the peer, so the new file number is returned
        // in the status with the handle's other bits.
        if (!has_file) {
            rq->status = static_cast<uint32_t>(f) | (handle & ~rph::FILE & ~rph::SHARE);
            return 0;
        }
    }
    return tcp_exchange(handle, rq, buf, len, f);
}

// Turns the connection into a server, listening on the address its open resolved. A repeated start
// keeps the socket it has.
uint32_t tcp_listen(tcp_con* c, rp_request* rq) {
    c->role = TCP_SERVER;
    if (c->dsock >= 0) {
        tcp_close_data(c);
        c->use--;
    }
    if (c->lsock >= 0) return 0;
    uint32_t s = rs::OK;
    c->lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->lsock < 0) return rp_fail(rq, rs::SOCKET);
    int one = 1;
    setsockopt(c->lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(c->lsock, reinterpret_cast<sockaddr*>(&c->addr), sizeof c->addr) != 0) s = rs::BIND;
    else if (listen(c->lsock, c->backlog) != 0) s = rs::LISTEN;
    else if (c->tls) {
        int code = tcp_tls_server_ctx(c);
        if (code < 0) {
            // The set-up code tells which step failed, for example -4 when the private key file
            // does not load.
            rq->w44 = code;
            s = rs::TLS_CONTEXT;
        }
    }
    if (s == rs::OK) return 0;
    tcp_release(c);
    return rp_fail(rq, s);
}

// Waits until a client is pending but does not accept it. A connection that is not a server
// returns 0 at once, its status untouched.
uint32_t tcp_wait_client(tcp_con* c, rp_request* rq) {
    if (c->role != TCP_SERVER) return 0;
    if (c->lsock < 0) return rp_fail(rq, rs::CONNECT);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(c->lsock, &rd);
    timeval tv{TCP_WAIT_CLIENT_S, 0};
    int n;
    // On Linux select leaves the remaining time in tv, so a retry after a signal does not restart
    // the wait.
    do n = select(c->lsock + 1, &rd, nullptr, nullptr, &tv);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return rs::TIMEOUT;
    rq->status = rs::OK;
    return 0;
}

}  // namespace

extern "C" {

uint32_t rp_drivertcp(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    tcp_sigio_disarm();
    // The try count carries over only if the previous request left IOfail set, so this test must
    // come before IOfail is cleared.
    if (IOtries < 1 || IOfail == 0) IOtries = TCP_TRIES;
    IOfail = 0;
    if (!tcp_tables()) return rp_fail(rq, rs::NO_RECORD);
    int code = rp_code(rq);
    int fileno = handle & rph::FILE;
    if (code == rq::CAPS) {
        rq->status = rs::OK;
        return 0;
    }
    bool known = fileno < rp_maxfdtcp && rp_fdtcp[fileno].inuse;
    tcp_con* c = known ? rp_fdtcp[fileno].con : nullptr;
    // A server answers every request it received with the same code, an open or a close too.
    if (c && c->role == TCP_SERVER && c->awaiting && !(rq->request & rqf::INWARD))
        return tcp_exchange(handle, rq, buf, len, fileno);
    // Opens go before the check for a known file, because a new open has no file entry yet.
    if (code == rq::OPEN) return tcp_open(handle, rq, buf, len);
    if (!known) return rp_fail(rq, rs::BAD_FILE);
    switch (code) {
    case rq::START_SERVER: return tcp_listen(c, rq);
    case rq::WAIT_CLIENT: return tcp_wait_client(c, rq);
    case rq::CLOSE:
        // A server's close ends here; a client's goes on to the exchange so that the peer receives
        // it too.
        if (c->role == TCP_SERVER) {
            rq->status = rs::OK;
            rp_fdtcp[fileno].inuse = 0;
            tcp_release(c);
            return 0;
        }
        break;
    default: break;
    }
    return tcp_exchange(handle, rq, buf, len, fileno);
}

void rp_warmstoptcp(void) {}
void rp_warmstarttcp(void) {}
void rp_warmstarttcperr(void) {
    // The count must drop to 0 together with the pointer, or tcp_take_file would index a null
    // table. The next request builds new tables.
    rp_maxfdtcp = 0;
    rp_fdtcp = nullptr;
    rp_fdcon = nullptr;
}

}  // extern "C"
