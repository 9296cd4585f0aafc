// q4api_slave REQUEST-PIPE REPLY-PIPE [DEBUG-FLAG]: the client-API slave started by the parent API
// server with two pipes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "api/api.h"
#include "api/pipe.h"
#include "image/routines.h"
#include "image/term_dev.h"
#include "monitor/queue/queue.h"
#include "monitor/upcalls.h"
#include "q4/mpcb.h"

namespace {
// A request to end the process (SIGTERM, the machine's kill) noted by the monitor's signal door: an
// idle slave then ends as on an end request.
int end_asked() { return (gmpcb.dsp[1] & q4::kD1End) != 0; }

// The client has gone (its end of the request pipe closed) while the session lives: whatever the
// slave waits on in the machine, it ends. Not once the log-off has begun: that runs to its end.
int client_gone() { return q4_logged_on && api_pipe_hung_up(pipe_fd[0]); }

// A command's terminal input: what the client writes on the request pipe.
int client_input(uint8_t* buf, int room, int timeout_ms) {
    return api_pipe_read_waiting(pipe_fd[0], buf, room, timeout_ms, end_asked);
}

// While a command or a subroutine runs, the request pipe signals the process when input comes or
// the client closes its end: a program that loops without entering the machine never looks at the
// pipe, so the client's going is turned into the request to end that SIGTERM is, which reaches
// every program (a signal of its own, so that the other users of SIGIO keep theirs).
int client_watch_signal() { return SIGRTMIN + 1; }

void request_pipe_stirred(int) {
    const int saved = errno;
    if (client_gone()) raise(SIGTERM);
    errno = saved;
}

void watch_client(bool on) {
    const int fd = pipe_fd[0];
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return;
    if (!on) {
        fcntl(fd, F_SETFL, fl & ~O_ASYNC);
        return;
    }
    static bool installed = false;
    if (!installed) {
        struct sigaction sa = {};
        sa.sa_handler = request_pipe_stirred;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        installed = sigaction(client_watch_signal(), &sa, nullptr) == 0;
        if (!installed) return;
    }
    if (fcntl(fd, F_SETOWN, getpid()) != 0 || fcntl(fd, F_SETSIG, client_watch_signal()) != 0) return;
    fcntl(fd, F_SETFL, fl | O_ASYNC);
    // A client that went before the watch began raises no signal.
    if (client_gone()) raise(SIGTERM);
}

// The message-file line that tells a client why its log-on was refused.
int refusal_message(int cause) {
    switch (cause) {
    case API_REFUSED_TIMED_OUT: return IMAGE_MSG_LOGON_TIMED_OUT;
    case API_REFUSED_BAD_USER: return 0;   // as a wrong password: nothing
    default: return image_logon_refusal_message();
    }
}

// A subroutine's terminal output on the slave's standard output (the debug log at level 10).
term_dev_ops g_machine_term;
int write_stdout(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t k = write(STDOUT_FILENO, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= size_t(k);
    }
    return 0;
}
void sub_output_to_stdout(int on) {
    if (on) {
        g_machine_term = term_dev;
        term_dev.write = write_stdout;
    } else {
        term_dev = g_machine_term;
    }
}

void command_input(int on) {
    // What the command or subroutine left unread, in the machine's queue, ends with it.
    if (!on) q4q_term_drop_input();
    mon_up.client_input = on ? client_input : nullptr;
    watch_client(on != 0);
}
}  // namespace

int main(int argc, char** argv) {
    api_standard_descriptors();
    // A parent that ends without closing its pipes first (killed) asks its slave to end as well.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    q4_product_args(argc, argv);
    q4_product_start();
    api_end_asked = end_asked;
    // A client that stops reading (or writing) in the middle of a transfer does not keep the slave.
    api_pipe_keep_end_in_view(end_asked);
    api_command_input = command_input;
    api_sub_output_to_stdout = sub_output_to_stdout;
    mon_up.client_gone = client_gone;
    api_refusal_hook = image_logon_refusal_text;
    api_refusal_message_hook = refusal_message;
    return q4api_slave_main(argc, argv);
}
