// Controls and records of the stand-in for the host-program calls that the SQL engine makes.
#pragma once
#include <functional>
#include <map>
#include <set>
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
// Files of the stand-in database: by name and level ("dict" or "data"), items by id.
extern std::map<std::string, std::map<std::string, std::string>> files;
// Cataloged subroutines by name: they convert their one argument in place; false fails the call.
extern std::map<std::string, std::function<bool(std::string&)>> subroutines;
// Counts of the calls that open, load and give back handles, and handles still open.
extern int opens, loads, reads;
extern int open_handles;
// What the run time's user exit "U85" makes of its argument (code, value number, id and body
// separated by attribute marks); unset, the exit fails.
extern std::function<std::string(const std::string&)> u85;
// What the size exit "u65" answers (the items of the file read last); unset, the exit fails. Its
// calls are counted.
extern std::function<std::string()> u65;
extern int u65_calls;
// Current date and time answered by _CP_date and _CP_time.
extern int today, now_seconds;
// Items another process holds, as "file,level/id": a locking read (kind 2 or more) fails with -5.
extern std::set<std::string> locked;
// What _CP_trans_level answers (0: no transaction is open).
extern int trans_level;
// Text printed through _CP_print_n and _CP_print (a line end as a newline).
extern std::string printed;
// What a commit (_CP_trans operation 2) answers; 1 by default.
extern int commit_result;
// The kind of every read, in order.
extern std::vector<int> read_kinds;
// The "file,level" name of an open handle, empty when it is none.
std::string handle_name(int handle);
void reset();
}  // namespace sql_fake
