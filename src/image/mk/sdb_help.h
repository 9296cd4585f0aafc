// The system debugger's help file ("sdb.help" in the machine's folder, shown by its "?" command).
// Tool code of q4mkmachine.
#pragma once
#include <cstddef>

struct mk_options;

// Writes the help file; 0, or -1 with a message in err.
int mk_sdb_help(const mk_options* o, char* err, size_t errn);
