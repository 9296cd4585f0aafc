// Fake of the host-program interface's select-list calls (_CP_select, _CP_readnext,
// _CP_clearselect) for the slave's list handlers: the ids of each file handle and of the default
// list are scripted; list handles are numbered from 100 so they never look like file handles.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace fake_lists {
// File handle -> its ids in select order. _CP_select of a handle not here fails with -8.
extern std::map<int, std::vector<std::string>> file_ids;
// The default list: read (and used up) by a handle that holds no list of a file.
extern std::vector<std::string> default_ids;
void reset();
// List handles made and not cleared.
int live_handles();
// Handles made so far.
int made_handles();
}  // namespace fake_lists
