// Median KLRead of a 54-byte item through the product's q4api_slave, logged on to a machine that
// q4mkmachine made and q4machine booted, against a raw 4-byte ping-pong between two processes over
// two pipes. Last line: ratio=N, the read's round trip over the ping-pong's (at most 1.5 wanted).
#include "common/bench_ratio.h"
#include "common/pipe_pingpong.h"
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/pipe.h"
#include "common/machine/booted_machine.h"
#include "parent/parent.h"

namespace {

q4test::booted_machine* g_machine;

void BM_pipe_pingpong(benchmark::State& state) { q4bench::pipe_pingpong(state); }

// A request block of the values (integers and counted strings) with its size and count in front.
std::string request(const std::vector<qzrpcdata>& v) {
    char* pkt;
    int len;
    if (qzrpc_build_packet(1, 0, int(v.size()), const_cast<qzrpcdata*>(v.data()), nullptr, &pkt, &len) != 0)
        return "";
    std::string r;
    int32_t h[2] = {len - 24, int32_t(v.size())};
    r.append(reinterpret_cast<char*>(h), 8);
    r.append(pkt + 24, size_t(len) - 24);
    return r;
}
qzrpcdata num(int i) {
    qzrpcdata d{};
    d.datalen = 1;
    d.arg.qz_int = i;
    return d;
}
qzrpcdata str(const std::string& s) {
    qzrpcdata d{};
    d.datatype = QZRPC_TYPE_STRING;
    d.datalen = d.arg.qz_str.len = int(s.size());
    d.arg.qz_str.text = const_cast<char*>(s.data());
    return d;
}

// One reply: its packet; empty when the pipe failed.
std::string answer(int in) {
    int32_t n = 0;
    if (api_pipe_read_full(in, &n, 4) != 4 || n <= 0 || n > (1 << 24)) return "";
    std::string p(size_t(n), '\0');
    if (api_pipe_read_full(in, p.data(), n) != n) return "";
    return p;
}

void BM_slave_read(benchmark::State& state) {
    const q4test::booted_machine& m = *g_machine;
    int rd[2], wr[2];
    pid_t pid;
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(m.dir.c_str()) != 0) {
        state.SkipWithError("no working folder");
        return;
    }
    setenv("Q4_LIBDIR", m.dir.c_str(), 1);
    setenv("Q4_TMPDIR", m.dir.c_str(), 1);
    setenv("Q4_USRTMP", m.dir.c_str(), 1);
    const bool started = !create_api_pipe(rd) && !create_api_pipe(wr) &&
                         !start_slave(q4test::booted_machine::slave_path(), rd, wr, &pid);
    if (chdir(here) != 0) {
    }
    if (!started) {
        state.SkipWithError("slave not started");
        return;
    }
    const int in = rd[0], out = wr[1];
    char gga[3];
    const std::string account = m.machine + ":" + m.account;
    std::vector<qzrpcdata> l = {num(4), num(6), str(m.user), str(m.password), str(account)};
    // The password goes scrambled with the comms version, as a client sends it.
    std::string pw = m.password;
    for (char& c : pw) c = char(c ^ 4);
    l[3] = str(pw);
    std::string logon = request(l);
    int32_t code = -1;
    if (api_pipe_read_full(in, gga, 3) != 3 || logon.empty()) {
        state.SkipWithError("handshake");
        return;
    }
    int32_t version = 1;
    api_pipe_write_full(out, &version, 4);
    api_pipe_write_full(out, logon.data() + 0, 4);
    api_pipe_write_full(out, logon.data() + 4, int(logon.size()) - 4);
    if (api_pipe_read_full(in, &code, 4) != 4 || code != 0) {
        state.SkipWithError("log-on");
        return;
    }
    const std::string open = request({num(34), num(0), str("DATA")});
    const std::string item(54, 'x');
    const std::string write = request({num(61), num(1), num(0), str("bench"), str(item)});
    const std::string read = request({num(37), num(1), num(0), str("bench")});
    api_pipe_write_full(out, open.data(), int(open.size()));
    std::string a = answer(in);
    api_pipe_write_full(out, write.data(), int(write.size()));
    a = answer(in);
    for (auto _ : state) {
        api_pipe_write(out, read.data(), int(read.size()));
        a = answer(in);
        if (a.size() < 54) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    close(out);
    close(in);
    waitpid(pid, nullptr, 0);
}

BENCHMARK(BM_pipe_pingpong)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_slave_read)->Repetitions(7)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    qzrpc_init();
    q4test::booted_machine m;
    if (!m.make() || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    g_machine = &m;
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    m.stop();
    return q4bench::print_ratio(rep.median("BM_slave_read"), rep.median("BM_pipe_pingpong"));
}
