// q4api_slave REQUEST-PIPE REPLY-PIPE [DEBUG-FLAG]: the client-API slave started by the parent API
// server with two pipes.
#include <signal.h>
#include <sys/prctl.h>

#include "api/api.h"
#include "api/pipe.h"
#include "image/routines.h"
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

void command_input(int on) { mon_up.client_input = on ? client_input : nullptr; }
}  // namespace

int main(int argc, char** argv) {
    // A parent that ends without closing its pipes first (killed) asks its slave to end as well.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    q4_product_args(argc, argv);
    q4_product_start();
    api_end_asked = end_asked;
    // A client that stops reading (or writing) in the middle of a transfer does not keep the slave.
    api_pipe_keep_end_in_view(end_asked);
    api_command_input = command_input;
    mon_up.client_gone = client_gone;
    api_refusal_hook = image_logon_refusal_text;
    return q4api_slave_main(argc, argv);
}
