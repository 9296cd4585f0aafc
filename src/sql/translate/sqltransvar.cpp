// The executor's view of a bound column (nodes.h): what the node printers and the value steps read
// of a column without knowing the translator's record.
#include "sql/exec/nodes.h"
#include "sql/optimize/optimize.h"

int TeskVarRetrieveType(const struct tagTeskVar* var) { return var ? var->RetrieveType : 0; }
const char* TeskVarName(const struct tagTeskVar* var) { return var && var->name ? var->name : ""; }
