// Median round trip of the slave answering one unsupported request (code 86) over its two pipes,
// against a raw 4-byte ping-pong between two processes over two pipes. Last line: ratio=N, the
// slave's round trip over the ping-pong's (at most 2.0 wanted).
#include "common/bench_ratio.h"
#include "common/pipe_pingpong.h"
#include <benchmark/benchmark.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/pipe.h"
#include "parent/parent.h"

namespace {

std::string slave_path() {
    char b[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return "bench_slave_roundtrip_slave";
    b[n] = 0;
    std::string s = b;
    return s.substr(0, s.rfind('/') + 1) + "bench_slave_roundtrip_slave";
}

void BM_pipe_pingpong(benchmark::State& state) { q4bench::pipe_pingpong(state); }

void BM_slave_roundtrip(benchmark::State& state) {
    int rd[2], wr[2];
    pid_t pid;
    // The slave leaves its start-up line in its working folder: give it a private one.
    char dir[] = "/tmp/q4bench.XXXXXX";
    char here[PATH_MAX];
    if (!mkdtemp(dir) || !getcwd(here, sizeof here) || chdir(dir) != 0) {
        state.SkipWithError("no working folder");
        return;
    }
    int started = !create_api_pipe(rd) && !create_api_pipe(wr) && !start_slave(slave_path().c_str(), rd, wr, &pid);
    if (chdir(here) != 0) {
    }
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    if (!started) {
        state.SkipWithError("slave not started");
        return;
    }
    int in = rd[0], out = wr[1];
    char gga[3];
    qzrpc_init();
    // Log-on: comms 4, client 6, user, password, account.
    qzrpcdata l[5];
    memset(l, 0, sizeof l);
    l[0].datalen = l[1].datalen = 1;
    l[0].arg.qz_int = 4;
    l[1].arg.qz_int = 6;
    static char u[] = "U", acct[] = "m:A";
    l[2].datatype = l[3].datatype = l[4].datatype = QZRPC_TYPE_STRING;
    l[2].datalen = l[2].arg.qz_str.len = 1;
    l[2].arg.qz_str.text = u;
    l[4].datalen = l[4].arg.qz_str.len = 3;
    l[4].arg.qz_str.text = acct;
    char* pkt;
    int len;
    int32_t code = -1;
    if (api_pipe_read_full(in, gga, 3) != 3 || qzrpc_build_packet(1, 0, 5, l, nullptr, &pkt, &len) != 0) {
        state.SkipWithError("handshake");
        return;
    }
    std::string m;
    int32_t hdr[3] = {1, len - 24, 5};
    m.append((char*)hdr, 12);
    m.append(pkt + 24, (size_t)len - 24);
    api_pipe_write_full(out, m.data(), (int)m.size());
    if (api_pipe_read_full(in, &code, 4) != 4 || code != 0) {
        state.SkipWithError("log-on");
        return;
    }
    // The request: size, count, a block holding the one integer 86.
    qzrpcdata q;
    memset(&q, 0, sizeof q);
    q.datalen = 1;
    q.arg.qz_int = 86;
    qzrpc_build_packet(1, 0, 1, &q, nullptr, &pkt, &len);
    std::string req;
    int32_t h[2] = {len - 24, 1};
    req.append((char*)h, 8);
    req.append(pkt + 24, (size_t)len - 24);
    unsigned char reply[64];
    for (auto _ : state) {
        api_pipe_write(out, req.data(), (int)req.size());
        int32_t rl = 0;
        api_pipe_read_full(in, &rl, 4);
        if (rl != 36 || api_pipe_read_full(in, reply, 36) != 36) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    close(out);
    close(in);
    waitpid(pid, nullptr, 0);
    if (system(cleanup.c_str()) != 0) {
    }
}

BENCHMARK(BM_pipe_pingpong)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_slave_roundtrip)->Repetitions(7)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    return q4bench::print_ratio(rep.median("BM_slave_roundtrip"), rep.median("BM_pipe_pingpong"));
}
