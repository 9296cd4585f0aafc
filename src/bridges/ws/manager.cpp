// The web-services client manager: after the front end's greeting, one loop serves the front-end
// socket and, per client, a pseudo-terminal and two message pipes to the database process started
// for it. ACQUIRE starts a process, RELEASE ends one, terminal output and U messages are relayed
// both ways, and a process that ends is reported. The manager shows itself as "q4WSManager" and
// its configuration.
//
// The loop acts only on clients it started: a front end names a client by its number, and a signal
// goes only to that client's own process. No buffer grows without bound: a message longer than
// WS_MSG_MAX closes the link that sent it, and input is not read while the output it would feed
// is backed up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bridges/ws/ws.h"

// Once greeted, one poll loop moves bytes between the front-end socket and the child processes.
// Socket input collects in rx until a framed message is whole; MgrReadComplete then turns it into
// a process start, a signal, a state bit or bytes queued for one client. Child output is framed
// and appended to tx. Queued bytes leave only when poll reports their descriptor writable, so
// producing and sending are separate steps. The SIGCHLD handler finds the clients through
// g_pManager and merely marks one as ended; the loop reports and frees it on a later pass.
extern char g_cfname[256];

namespace {

constexpr int WS_GREETING_S = 15;
constexpr int WS_LOOP_MS = 15000;
constexpr int32_t WS_BACKLOG = 4 * WS_MSG_MAX;   // output held before its input is paused
constexpr int32_t HDR = sizeof(DataHeader);

struct Manager {
    int sock;
    // Unread bytes rx must hold for the next step: 12 while a header is awaited, then 12 plus the
    // body length. A 28-byte body makes it 40.
    int32_t expected;
    // Set once the header at the read position is in host order, so that a body arriving in a
    // later read does not get the header converted again.
    bool header_done;
    Buffer rx, tx;
    Q4Client* clients[WS_MAX_CLIENTS];
};

Manager* g_pManager = nullptr;
int g_socket = -1;
termios myTerm;
bool have_term = false;

// Loops because several deaths can arrive as one signal. errno is put back since the interrupted
// code may be about to test it. Only a flag is set: freeing memory or growing a buffer is not
// async-signal-safe.
void sigChild(int) {
    int saved = errno, st;
    pid_t pid;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        if (!g_pManager) continue;
        for (Q4Client* c : g_pManager->clients)
            if (c && c->pid == pid) c->state |= wss::ENDED;
    }
    errno = saved;
}

// Frames data for the front end with the client's number and reference. The cast sends a number of
// -1 as 0xFFFF, and a zero n gives a bare header, for which data may be null.
void queue(Manager* m, uint16_t cmd, const Q4Client* c, const void* data, uint32_t n) {
    DataHeader h{{cmd, static_cast<uint16_t>(c->client), 0, c->reference}, n};
    ConvertDataHeaderOut(&h);
    BufferAppend(&m->tx, &h, HDR);
    if (n) BufferAppend(&m->tx, data, static_cast<int32_t>(n));
}

void close_client(Q4Client* c) {
    for (int* fd : {&c->terminal, &c->msg_in, &c->msg_out}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    c->pid = -1;
}

void free_client(Manager* m, int slot) {
    Q4Client* c = m->clients[slot];
    close_client(c);
    for (Buffer* b : {&c->data_in, &c->data_out, &c->msgs_in, &c->msgs_out}) BufferDestruct(b);
    std::free(c);
    m->clients[slot] = nullptr;
}

void MgrDisconnectWSClient(Manager* m, const Q4Client* c) {
    UMessage u{{-1, wsop::ENDED, 0, 0, 0, 0, 0}};
    ConvertUMessageOut(&u);
    queue(m, wsc::SENDMSG, c, &u, sizeof u);
}

// Reports an ACQUIRE that failed. Both callers pass a client whose number goes out as 0xFFFF; the
// answer to a successful one comes from the process and passes through MgrSendMsgToWSClient.
void MgrAcquireReply(Manager* m, const Q4Client* c) { queue(m, wsc::ACQUIRE, c, nullptr, 0); }

// Forwards the complete message at the read position of a process's messages to the front end.
void MgrSendMsgToWSClient(Manager* m, Q4Client* c) {
    DataHeader h;
    std::memcpy(&h, c->msgs_in.data + c->msgs_in.pos, HDR);
    // The process's answer brings its number. Until then client_slot cannot find the client and
    // its terminal is not polled for input. An answer of 0xFFFF is stored as 65535, not -1, so
    // MgrDefunctQ4Client tests for both.
    if (h.h.command == wsc::ACQUIRE) {
        c->client = h.h.client;
        wsLogOut("Client connected to pib %d. Ref %d.\n", c->client, h.h.reference);
    }
    DataHeader out = h;
    ConvertDataHeaderOut(&out);
    BufferAppend(&m->tx, &out, HDR);
    BufferAppend(&m->tx, c->msgs_in.data + c->msgs_in.pos + HDR, static_cast<int32_t>(h.length));
    c->msgs_in.pos += HDR + static_cast<int32_t>(h.length);
    BufferShift(&c->msgs_in);
}

// Reads what the process's message pipe holds and forwards each complete message. False when the
// pipe sent a message too long to accept.
bool read_messages(Manager* m, Q4Client* c) {
    if (BufferAllocate(&c->msgs_in, WS_MSG_MAX + HDR) != 0) return false;
    ssize_t k = read(c->msg_in, c->msgs_in.data + c->msgs_in.end, c->msgs_in.capacity - c->msgs_in.end);
    if (k > 0) c->msgs_in.end += static_cast<int32_t>(k);
    while (BufferUnread(&c->msgs_in) >= HDR) {
        DataHeader h;
        std::memcpy(&h, c->msgs_in.data + c->msgs_in.pos, HDR);
        // Tested while still unsigned: a length of 2^31 or more, cast to int32_t first, would be
        // negative and pass as small.
        if (h.length > static_cast<uint32_t>(WS_MSG_MAX)) return false;
        if (BufferUnread(&c->msgs_in) < HDR + static_cast<int32_t>(h.length)) break;
        MgrSendMsgToWSClient(m, c);
    }
    // While part of a message is waiting, MgrRun does not poll the terminal for input, so this bit
    // must be cleared as soon as the buffer is empty.
    c->state = BufferUnread(&c->msgs_in) ? (c->state | wss::INCOMPLETE) : (c->state & ~wss::INCOMPLETE);
    return true;
}

void MgrDefunctQ4Client(Manager* m, int slot) {
    Q4Client* c = m->clients[slot];
    // This may still deliver the ACQUIRE answer and set the number, so it has to come before the
    // test below. The descriptor is -1 when MgrRun closed the client first.
    if (c->msg_in >= 0) read_messages(m, c);   // what the process said before it ended
    if (c->client < 0 || c->client == 0xFFFF) {
        c->client = -1;
        MgrAcquireReply(m, c);
    } else {
        MgrDisconnectWSClient(m, c);
    }
    free_client(m, slot);
}

void end_client(Manager* m, int slot, int sig) {
    Q4Client* c = m->clients[slot];
    // An ENDED process has been waited for and its pid may belong to another by now. The test for
    // a positive pid matters too: kill with -1 would reach every process the user may signal.
    if (c->pid > 0 && !(c->state & wss::ENDED)) {
        wsLogOut("Sending SIGHUP to process %d.\n", c->pid);
        kill(c->pid, sig);
    }
    free_client(m, slot);
}

bool open_pty(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) return false;
    char* name = grantpt(*master) == 0 && unlockpt(*master) == 0 ? ptsname(*master) : nullptr;
    *slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (*slave < 0) {
        close(*master);
        return false;
    }
    if (have_term) tcsetattr(*master, TCSANOW, &myTerm);
    return true;
}

[[noreturn]] void run_child(Q4Client* c, int slave, int to_proc_rd, int from_proc_wr) {
    wsLogClose();
    fcntl(to_proc_rd, F_SETFL, fcntl(to_proc_rd, F_GETFL) & ~O_NONBLOCK);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // Fresh duplicates come first because the pipe ends may themselves be 3 or 4: with the write
    // end at 3, copying the read end straight onto 3 would close it.
    int rd = dup(to_proc_rd), wr = dup(from_proc_wr);
    dup2(rd, 3);
    dup2(wr, 4);
    setsid();
    // No exec follows, so O_CLOEXEC does not act here. Without the loop this process would keep
    // the front-end socket and other clients' pipes and terminals open.
    for (int fd = 5; fd < 1024; fd++) close(fd);
    c->terminal = 0;
    c->msg_in = 3;
    c->msg_out = 4;
    char log[64];
    std::snprintf(log, sizeof log, "q4WSClient%d.log", getpid());
    wsLogOpen(log);
    wsLogOut("Starting Q4Client.\n");
    // The manager ignores SIGHUP and fork passes that on; without the reset end_client's signal
    // would be ignored here as well.
    signal(SIGHUP, SIG_DFL);
    _exit(ws_client_body(c) < 0 ? 1 : 0);
}

Q4Client* MgrCreateQ4Client(Manager* m, const DataHeader* h, const uint32_t* words) {
    int master, slave, to_proc[2], from_proc[2];
    if (!open_pty(&master, &slave)) {
        wsLogOut("Unable to allocate pseudo terminal. Error code %d.\n", errno);
        return nullptr;
    }
    if (pipe2(to_proc, O_CLOEXEC) != 0 || pipe2(from_proc, O_CLOEXEC) != 0) {
        wsLogOut("Unable to allocate pipes. Error code %d.\n", errno);
        close(master);
        close(slave);
        return nullptr;
    }
    fcntl(from_proc[0], F_SETFL, O_NONBLOCK);
    fcntl(master, F_SETFL, O_NONBLOCK);
    Q4Client* c = static_cast<Q4Client*>(std::calloc(1, sizeof(Q4Client)));
    bool ok = c != nullptr;
    if (c)
        for (Buffer* b : {&c->data_in, &c->data_out, &c->msgs_in, &c->msgs_out})
            ok = ok && BufferAllocate(b, WS_CLIENT_BUF) == 0;
    if (ok) {
        c->reference = h->h.reference;
        // These fields are filled before the fork so that the child's copy has them; the manager's
        // copy gets -1 again below until the process answers.
        c->client = h->h.client == 0xFFFF ? -1 : h->h.client;
        // The top 8 bits and the low 24 are separate values: 0x05000010 gives kind 5 and value 16.
        c->kind = words[2] >> 24;
        c->value = words[2] & 0xFFFFFF;
        c->acquire_size = 2 * HDR;
        c->pid = fork();
        ok = c->pid >= 0;
    }
    if (ok && c->pid == 0) run_child(c, slave, to_proc[0], from_proc[1]);
    // The child's ends are closed here on success and failure alike. A write end kept open in the
    // manager would stop the message pipe from ever reporting a hang-up.
    close(slave);
    close(to_proc[0]);
    close(from_proc[1]);
    if (!ok) {
        if (c)
            for (Buffer* b : {&c->data_in, &c->data_out, &c->msgs_in, &c->msgs_out}) BufferDestruct(b);
        std::free(c);
        for (int fd : {master, to_proc[1], from_proc[0]}) close(fd);
        return nullptr;
    }
    wsLogOut("Child process created. pid:%d\n", c->pid);
    c->client = -1;
    c->terminal = master;
    c->msg_in = from_proc[0];
    c->msg_out = to_proc[1];
    c->expected = HDR;
    BufferAppend(&c->msgs_out, h, HDR);
    BufferAppend(&c->msgs_out, words, 3 * sizeof(uint32_t));
    return c;
}

int client_slot(Manager* m, uint16_t number) {
    for (int i = 0; i < WS_MAX_CLIENTS; i++)
        if (m->clients[i] && m->clients[i]->client >= 0 && m->clients[i]->client == number) return i;
    return -1;
}

void acquire(Manager* m, const DataHeader* h, const unsigned char* body) {
    uint32_t words[3] = {};
    std::memcpy(words, body, h->length < sizeof words ? h->length : sizeof words);
    for (uint32_t& w : words) w = ntohl(w);
    int free_slot = -1;
    for (int i = 0; i < WS_MAX_CLIENTS && free_slot < 0; i++)
        if (!m->clients[i]) free_slot = i;
    Q4Client* c = free_slot >= 0 ? MgrCreateQ4Client(m, h, words) : nullptr;
    if (!c) {
        Q4Client refused{};
        refused.client = 0xFFFF;
        refused.reference = h->h.reference;
        MgrAcquireReply(m, &refused);
        return;
    }
    m->clients[free_slot] = c;
}

void MgrReadComplete(Manager* m) {
    DataHeader h;
    std::memcpy(&h, m->rx.data + m->rx.pos, HDR);
    const unsigned char* body = m->rx.data + m->rx.pos + HDR;
    int slot = h.h.command == wsc::ACQUIRE ? -1 : client_slot(m, h.h.client);
    Q4Client* c = slot >= 0 ? m->clients[slot] : nullptr;
    switch (h.h.command) {
    case wsc::DATA:
    case wsc::SENDMSG:
        if (c) BufferAppend(&c->msgs_out, m->rx.data + m->rx.pos, HDR + static_cast<int32_t>(h.length));
        break;
    case wsc::ACQUIRE: acquire(m, &h, body); break;
    case wsc::RELEASE:
        if (c) end_client(m, slot, SIGHUP);
        break;
    case wsc::SENDDATA:
        if (c) BufferAppend(&c->data_out, body, static_cast<int32_t>(h.length));
        break;
    case wsc::SENDBREAK:
        if (c && c->pid > 0) {
            wsLogOut("Sending SIGINT to process %d.\n", c->pid);
            kill(c->pid, SIGINT);
        }
        break;
    case wsc::APPLYBP:
        if (c) c->state |= wss::BREAKPOINT;
        break;
    case wsc::RELEASEBP:
        if (c) c->state &= ~wss::BREAKPOINT;
        break;
    default: break;
    }
    m->rx.pos += HDR + static_cast<int32_t>(h.length);
    BufferShift(&m->rx);
    m->expected = HDR;
    m->header_done = false;
}

// Receives from the front end; false when it has gone or broke the protocol.
bool read_socket(Manager* m) {
    // Asks only for the bytes still missing, so rx never holds the start of a second message and
    // one call completes at most one.
    ssize_t k = recv(m->sock, m->rx.data + m->rx.end, m->expected - BufferUnread(&m->rx), 0);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (k <= 0) return false;
    m->rx.end += static_cast<int32_t>(k);
    while (BufferUnread(&m->rx) >= m->expected) {
        if (!m->header_done) {
            DataHeader* h = reinterpret_cast<DataHeader*>(m->rx.data + m->rx.pos);
            ConvertDataHeaderIn(h);
            // The limit leaves room for the header: 102388 + 12 is the 102400 bytes that rx was
            // given.
            if (h->length > static_cast<uint32_t>(WS_MSG_MAX - HDR)) return false;
            m->header_done = true;
            m->expected = HDR + static_cast<int32_t>(h->length);
            if (h->length > 0) continue;
        }
        MgrReadComplete(m);
    }
    return true;
}

bool write_out(int fd, Buffer* b, bool sock) {
    while (BufferUnread(b) > 0) {
        ssize_t k = sock ? send(fd, b->data + b->pos, BufferUnread(b), MSG_NOSIGNAL | MSG_DONTWAIT)
                         : write(fd, b->data + b->pos, BufferUnread(b));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) break;
        if (k <= 0) return false;
        b->pos += static_cast<int32_t>(k);
    }
    BufferShift(b);
    return true;
}

bool backed_up(const Q4Client* c) {
    return BufferUnread(&c->data_out) > WS_BACKLOG || BufferUnread(&c->msgs_out) > WS_BACKLOG;
}

// One client's descriptors after poll; false when the client is to be reported and freed.
bool serve_client(Manager* m, Q4Client* c, const pollfd* p) {
    if (p[1].revents & (POLLIN | POLLHUP)) {
        if (!read_messages(m, c)) return false;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        unsigned char b[WS_CLIENT_BUF];
        ssize_t k = read(c->terminal, b, sizeof b);
        if (k <= 0 && errno != EAGAIN && errno != EINTR) return false;
        if (k > 0) queue(m, wsc::SENDDATA, c, b, static_cast<uint32_t>(k));
    }
    if ((p[0].revents & POLLOUT) && !write_out(c->terminal, &c->data_out, false)) return false;
    if ((p[2].revents & POLLOUT) && !write_out(c->msg_out, &c->msgs_out, false)) return false;
    return true;
}

void MgrRun(Manager* m) {
    fcntl(m->sock, F_SETFL, fcntl(m->sock, F_GETFL) | O_NONBLOCK);
    m->expected = HDR;
    struct sigaction sa{};
    sa.sa_handler = sigChild;
    // Stopped children raise no signal. poll returns EINTR despite SA_RESTART, which sends the
    // loop straight back to the scan for ended clients.
    sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);
    for (;;) {
        pollfd fds[1 + 3 * WS_MAX_CLIENTS];
        // All clients share tx, so a full one pauses reading from all of them; likewise one
        // backed-up client pauses the shared socket.
        bool out_full = BufferUnread(&m->tx) > WS_BACKLOG;
        bool any_backed = false;
        for (int i = 0; i < WS_MAX_CLIENTS; i++) {
            Q4Client* c = m->clients[i];
            if (c && (c->state & wss::ENDED)) MgrDefunctQ4Client(m, i);
            else if (c) any_backed = any_backed || backed_up(c);
        }
        fds[0] = {m->sock, static_cast<short>((any_backed ? 0 : POLLIN) | (BufferUnread(&m->tx) ? POLLOUT : 0)), 0};
        for (int i = 0; i < WS_MAX_CLIENTS; i++) {
            Q4Client* c = m->clients[i];
            // Slot i owns entries 1+3i to 3+3i: terminal, incoming messages, outgoing messages.
            // Slot 2 has 7, 8 and 9. poll ignores the -1 entries of a free slot and clears their
            // revents.
            pollfd* p = &fds[1 + 3 * i];
            p[0] = p[1] = p[2] = {-1, 0, 0};
            if (!c) continue;
            bool reading = !out_full;
            p[1] = {c->msg_in, static_cast<short>(reading ? POLLIN : 0), 0};
            p[2] = {c->msg_out, static_cast<short>(BufferUnread(&c->msgs_out) ? POLLOUT : 0), 0};
            // Terminal output is left unread while the client has no number to label it with, is
            // held by APPLYBP, or has a message half received.
            short t = (c->client >= 0 && (c->state & (wss::BREAKPOINT | wss::INCOMPLETE)) == 0 && reading) ? POLLIN : 0;
            if (BufferUnread(&c->data_out)) t |= POLLOUT;
            p[0] = {c->terminal, t, 0};
        }
        int n = poll(fds, 1 + 3 * WS_MAX_CLIENTS, WS_LOOP_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wsLogOut("Select failed with error code %d.\n", errno);
            return;
        }
        if (n == 0) continue;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_socket(m)) {
            for (int i = 0; i < WS_MAX_CLIENTS; i++)
                if (m->clients[i]) end_client(m, i, SIGHUP);
            return;
        }
        if ((fds[0].revents & POLLOUT) && !write_out(m->sock, &m->tx, true)) return;
        for (int i = 0; i < WS_MAX_CLIENTS; i++) {
            Q4Client* c = m->clients[i];
            // read_socket may have freed this slot, or filled one that was empty at the poll and
            // so has no events set. ENDED clients are left for the next scan.
            if (!c || (c->state & wss::ENDED)) continue;
            if (!serve_client(m, c, &fds[1 + 3 * i])) {
                // Closing first keeps MgrDefunctQ4Client from reading the pipe again; after a
                // message with a refused length, its next bytes could not be parsed.
                close_client(c);
                MgrDefunctQ4Client(m, i);
            }
        }
    }
}

bool wait_greeting(int sock, CmndHeader* g) {
    int32_t got = 0;
    while (got < static_cast<int32_t>(sizeof *g)) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, WS_GREETING_S * 1000) != 1) {
            wsLogOut("Timeout. Closing socket connection.\n");
            return false;
        }
        ssize_t k = recv(sock, reinterpret_cast<char*>(g) + got, sizeof *g - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            wsLogOut("recv error %d. errno is %d.\n", static_cast<int>(k), errno);
            return false;
        }
        got += static_cast<int32_t>(k);
    }
    ConvertCmndHeaderIn(g);
    return g->command == wsc::GREETING;
}

}  // namespace

extern "C" void wsClientManager(const char* cfname, int sock) {
    std::snprintf(g_cfname, sizeof g_cfname, "%s", cfname ? cfname : "");
    // Fails when descriptor 1 is not a terminal; new pseudo-terminals then keep the system's
    // default modes.
    have_term = tcgetattr(1, &myTerm) == 0;
    setsid();
    char log[64];
    std::snprintf(log, sizeof log, "q4WSManager%d.log", getpid());
    wsLogOpen(log);
    const char* names[] = {"q4WSManager", g_cfname, "-l"};
    wsArgsShow(names, ws_logging ? 3 : 2);
    Manager* m = static_cast<Manager*>(std::calloc(1, sizeof(Manager)));
    if (!m || BufferAllocate(&m->rx, WS_MSG_MAX) != 0 || BufferAllocate(&m->tx, WS_MSG_MAX) != 0) {
        if (m) {
            BufferDestruct(&m->rx);
            std::free(m);
        }
        close(sock);
        return;
    }
    m->sock = g_socket = sock;
    g_pManager = m;
    CmndHeader g{};
    if (wait_greeting(sock, &g)) {
        CmndHeader answer{wsc::GREETING, wsc::GREETING_ANSWER, 0, 0};
        ConvertCmndHeaderOut(&answer);
        if (send(sock, &answer, sizeof answer, MSG_NOSIGNAL) == sizeof answer) MgrRun(m);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    g_socket = -1;
    // The signal handler stays installed after MgrRun, so the pointer is cleared before the memory
    // goes.
    g_pManager = nullptr;
    BufferDestruct(&m->rx);
    BufferDestruct(&m->tx);
    std::free(m);
}
