// q4api_slave REQUEST-PIPE REPLY-PIPE [DEBUG-FLAG]: the client-API slave started by the parent API
// server with two pipes.
#include "api/api.h"
#include "q4/mpcb.h"

namespace {
// A request to end the process (SIGTERM, the machine's kill) noted by the monitor's signal door: an
// idle slave then ends as on an end request.
int end_asked() { return (gmpcb.dsp[1] & q4::kD1End) != 0; }
}  // namespace

int main(int argc, char** argv) {
    q4_product_args(argc, argv);
    q4_product_start();
    api_end_asked = end_asked;
    return q4api_slave_main(argc, argv);
}
