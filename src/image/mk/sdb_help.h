// The system debugger's help text, which the machine writer puts in "sdb.help" in the machine's
// folder (shown by the debugger's "?" command). Tool code of q4mkmachine.
#pragma once
#include <cstddef>

// The text and its length (no terminating NUL written).
const char* mk_sdb_help_text(size_t* len);
