// TCP/TLS link driver, private to its files: file entries, connection records and the steps of an
// exchange.
//
// Invariants: a connection record is free while its use count is below 1; every file entry in use
// points to a record in use. A record has at most one data socket; its TLS connection (client or
// server side) exists only while that socket is open. Every peer is authenticated before a request
// is served: by a client certificate the server verified, or by the machine's link secret proved
// over a fresh challenge. A client always verifies the server's chain and host name.
#pragma once
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <cstdint>
#include "bridges/drivers/drivers.h"

constexpr int TCP_FILES_STEP = 100;
constexpr int TCP_CONS = 100;
constexpr int TCP_NAME = 56;
constexpr int TCP_PEM = 126;
constexpr int TCP_WAIT_CLIENT_S = 15;
constexpr int TCP_TRIES = 3;
constexpr int TCP_DROP_PIECE = 2000;

enum : int16_t { TCP_CLIENT = 0, TCP_SERVER = 1 };

struct tcp_con {
    int16_t role;
    uint16_t recvreq;      // request word of the last header received
    int32_t use;
    int32_t backlog;
    int32_t iotime;        // seconds for each read or write; 0 fails every transfer
    int32_t idletime;      // seconds to wait for the next header
    char host[TCP_NAME];
    char service[TCP_NAME];
    sockaddr_in addr;
    int lsock;
    int dsock;
    int16_t tls;
    char cert[TCP_PEM];
    char key[TCP_PEM];
    SSL_CTX* sctx;
    SSL* sssl;
    SSL_CTX* cctx;
    SSL* cssl;
    int16_t level;         // 0 none, 1 check a presented certificate, 2 a certificate required
    int32_t moved;         // data bytes moved in the current exchange
    int16_t awaiting;      // server: a request was received and its reply is not sent yet
    unsigned char asked[RP_HEADER];   // client: the request's header, put back when it fails
};

struct tcp_file {
    int32_t inuse;
    tcp_con* con;
    int32_t remote;
};

extern tcp_file* rp_fdtcp;
extern int rp_maxfdtcp;
extern tcp_con* rp_fdcon;
extern uint32_t tcptxid;
extern int IOtries;
extern int IOfail;

// A failure of a transfer step: the status and the place recorded in words 40 and 44.
struct tcp_fail {
    uint32_t status;
    int place;
    int err;
};

// TLS of one record: contexts (codes -1..-20 on failure) and handshakes.
int tcp_tls_server_ctx(tcp_con* c);
int tcp_tls_client_ctx(tcp_con* c);
int tcp_tls_accept(tcp_con* c);
int tcp_tls_connect(tcp_con* c);
void tcp_tls_close(tcp_con* c);
void tcp_tls_free(tcp_con* c);
int sslvalidatecert(X509* cert);

// The link secret's challenge, run on every new data connection after TLS.
bool tcp_auth_server(tcp_con* c);
bool tcp_auth_client(tcp_con* c);

// Fills in a failure: its status, the place it happened and the system's error number.
void tcp_fail_at(tcp_fail* f, uint32_t status, int place, int err);
// Waits until the socket can be written (out) or read, at most timeout seconds (negative: no
// limit); false when the time ran out. A TLS session's socket does not block: every TLS step waits
// here, so a peer that stops in the middle of a handshake or a record cannot hold a call for good.
bool tcp_wait(int fd, bool out, int timeout);
// Bytes over the data socket, through TLS when on, each call bounded by the time-out in seconds
// (negative: none). False with the failure filled in.
bool tcp_move(tcp_con* c, unsigned char* p, int n, bool out, int timeout, tcp_fail* f);
// Closes the data socket and its TLS session; the record stays.
void tcp_close_data(tcp_con* c);
// Drops one use of the record; the last use closes its sockets and frees its TLS contexts.
void tcp_release(tcp_con* c);

uint32_t tcp_exchange(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len, int fileno);
// Installed after a client exchange; every driver call removes it and looks at what it saw.
void tcp_sigio_arm(void);
void tcp_sigio_disarm(void);
