// q4api_slave over the recording host-program interface, for the round-trip bench.
#include "api/api.h"

int main(int argc, char** argv) { return q4api_slave_main(argc, argv); }
