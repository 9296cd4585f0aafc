// The baseline of the slave benches: a raw 4-byte ping-pong between two processes over two pipes,
// the least a request and its reply over the slave's pipes can cost.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/pipe.h"

namespace q4bench {

inline void pipe_pingpong(benchmark::State& state) {
    int a[2], b[2];
    if (pipe(a) || pipe(b)) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(a[1]);
        close(b[0]);
        char w[4];
        while (api_pipe_read_full(a[0], w, 4) == 4)
            if (api_pipe_write(b[1], w, 4) != 4) break;
        _exit(0);
    }
    close(a[0]);
    close(b[1]);
    int32_t v = 86, r = 0;
    for (auto _ : state) {
        api_pipe_write(a[1], &v, 4);
        api_pipe_read_full(b[0], &r, 4);
        benchmark::DoNotOptimize(r);
    }
    close(a[1]);
    close(b[0]);
    waitpid(pid, nullptr, 0);
}

}  // namespace q4bench
