// Shared helpers of the VQXS client suites: a connection over one end of a socket pair (the test
// writes the server's bytes into the other end), a big-endian byte builder for expected requests
// and canned replies, and the fake server process (tests/vqxs/fake_vqxs.py) started and stopped by
// pid.
#pragma once
#include "bridges/vqxs/internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Big-endian builder, written from the wire format and independent of the client's writers.
struct Wire {
    Bytes b;
    Wire& byte(int v) { b.push_back((unsigned char)v); return *this; }
    Wire& shrt(int v) { byte(v >> 8); return byte(v); }
    Wire& i32(int v) { shrt((int)((unsigned)v >> 16)); return shrt(v & 0xFFFF); }
    Wire& raw(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Wire& raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
    Wire& utf(const std::string& s) { shrt((int)s.size()); return raw(s); }
    Wire& named(const std::string& s) { i32((int)s.size()); return utf(s); }
    // A stream string of ASCII text (count = bytes).
    Wire& sstr(const std::string& s) { return utf(s); }
    Wire& absent() { return shrt(-1); }
    std::string hex() const {
        static const char d[] = "0123456789abcdef";
        std::string h;
        for (unsigned char c : b) {
            h += d[c >> 4];
            h += d[c & 15];
        }
        return h;
    }
};

// A request header as the protocol fixes it.
inline Wire request_header(int type, const std::string& session, int port) {
    Wire w;
    w.utf("Quenmordax").shrt(1).shrt(1).byte(type);
    if (session.empty())
        w.shrt(-1);
    else
        w.shrt((int)session.size()).utf(session);
    return w.i32(port);
}

inline Wire& session_param(Wire& w, int id, const std::string& name, const std::string& value) {
    w.byte(id).named(name).i32(1);
    if (value.empty()) return w.i32(-1);
    return w.i32((int)value.size()).utf(value).byte(0);
}

// A connection record over one end of a socket pair; the test is the server on the other end.
struct PairConnection {
    vqxs_connection* c = nullptr;
    int peer = -1;
    PairConnection() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        c = (vqxs_connection*)calloc(1, sizeof(vqxs_connection));
        c->socket = sv[0];
        c->clientPortId = -1;
        c->pParameters = List_createList(deleteParameter);
        c->pRequest = (vqxs_request*)calloc(1, sizeof(vqxs_request));
        c->pRequest->pConnection = c;
        c->pRequest->socket = sv[0];
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        peer = sv[1];
    }
    ~PairConnection() {
        if (peer >= 0) close(peer);
        vqxs_release_connection(c);
    }
    void send(const Bytes& b) const { ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
    void hang_up() {
        close(peer);
        peer = -1;
    }
    // Everything the client has written so far.
    Bytes received() const {
        Bytes out;
        unsigned char buf[65536];
        int fl = fcntl(peer, F_GETFL);
        fcntl(peer, F_SETFL, fl | O_NONBLOCK);
        ssize_t n;
        while ((n = read(peer, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        fcntl(peer, F_SETFL, fl);
        return out;
    }
};

inline std::string hex_of(const Bytes& b) {
    Wire w;
    w.b = b;
    return w.hex();
}

// The fake server: started with knobs, stopped by pid; its own watchdog ends it in any case.
struct FakeServer {
    pid_t pid = -1;
    int port = 0;
    std::string log;

    explicit FakeServer(const std::vector<std::string>& knobs = {}) {
        static int serial = 0;
        log = std::string(Q4_TEST_BINARY_DIR) + "/vqxs_fake_" + std::to_string(getpid()) + "_" +
              std::to_string(serial++) + ".log";
        unlink(log.c_str());
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> args = {"/usr/bin/python3", std::string(Q4_SOURCE_DIR) + "/tests/vqxs/fake_vqxs.py",
                                         "--log", log, "--watchdog", "60"};
        args.insert(args.end(), knobs.begin(), knobs.end());
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (fgets(line, sizeof line, f)) sscanf(line, "PORT %d", &port);
        fclose(f);
    }
    ~FakeServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unlink(log.c_str());
    }
    std::string url(const std::string& query = "user=u1&pass=p1", const std::string& host = "127.0.0.1") const {
        return "vqxs://" + host + ":" + std::to_string(port) + "?" + query;
    }
    // The logged requests: connection, type, operation and hex of each, in order.
    struct Request {
        int conn, type, op;
        std::string hex;
    };
    std::vector<Request> requests() const {
        std::vector<Request> r;
        std::ifstream in(log);
        Request q;
        while (in >> q.conn >> q.type >> q.op >> q.hex) r.push_back(q);
        return r;
    }
};
