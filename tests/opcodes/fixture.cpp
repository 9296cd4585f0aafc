// The interpreter suite's fixture (assemble, run a main program, its variables and errors), shared.
#include "interp/interp_fixture.cpp"
