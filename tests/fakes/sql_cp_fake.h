// Controls and records of the stand-in for the host-program calls that the SQL engine makes.
#pragma once
#include <string>
#include <vector>

namespace sql_fake {
// Messages shown through _CP_out_msg, each as its texts joined by '|'.
extern std::vector<std::string> messages;
// Transaction calls as "op,value".
extern std::vector<std::string> trans_calls;
extern int release_all_calls;
// 1: values compare case-sensitively (the identity table); 0: through the upper-case table.
extern int casing;
// Conversion codes that fail (for testing the engine's handling).
extern std::vector<std::string> failing_codes;
// Number of run-time strings allocated and not yet freed.
extern long live_strings;
void reset();
}  // namespace sql_fake
