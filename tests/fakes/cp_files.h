// Fake of the host-program interface's file calls (_CP_open, _CP_read, _CP_write ...), beside the
// recording fake of the log-on calls (fakes/cp.h): files held in memory, scripted failures.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake_files {
// File name -> (id -> item). A file opens only when it is here (else _CP_errno -3).
extern std::map<std::string, std::map<std::string, std::string>> files;
// "FILE/id" of items that another process holds: locking reads and writes get -5.
extern std::set<std::string> locked_elsewhere;
// "section name" -> the _CP_errno of a failing open.
extern std::map<std::string, int> open_errors;
// Results of the calls without a file (negative: that _CP_errno and -1).
extern int filelock_result, fileunlock_result, trans_result, release_all_result;
void reset();
const std::vector<std::string>& calls();
int open_handles();
}  // namespace fake_files
