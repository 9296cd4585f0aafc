// The host-program call of the SQL catalog program (cp.h): the engine's description of a catalog
// change goes to the image's routine through the gate, which answers into the two variables.
#include "monitor/gate/gate_calls.h"
#include "runtime/cp.h"
#include "runtime/cp_gate.h"

int __sql_catalog;

int _CP_sql_catalog(CPSTR table, CPSTR args, CPSTR* err, CPSTR* err_arg) {
    int r = cp_result(gate::sql_catalog(cp_gate_ctx(), &table, &args, err, err_arg));
    if (r < 0) return -1;
    cp_flag(*err);
    cp_flag(*err_arg);
    return 0;
}
