// q4api_slave REQUEST-PIPE REPLY-PIPE [DEBUG-FLAG]: the client-API slave started by the parent API
// server with two pipes.
#include "api/api.h"

int main(int argc, char** argv) {
    q4_product_args(argc, argv);
    q4_product_start();
    return q4api_slave_main(argc, argv);
}
