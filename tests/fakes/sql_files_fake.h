// Controls and records of the stand-in for the file, list, index and command calls of the SQL
// engine's file layer, over the stand-in database of sql_cp_fake.h.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sql_files_fake {
// "file,level/id" of items whose write or delete the run time refuses.
extern std::set<std::string> refuse_writes;
// Writes as "kind:file,level/id=text" and deletes as "delete:file,level/id", in order.
extern std::vector<std::string> writes;
// Released item locks as "file,level/id"; file locks taken as "file,level".
extern std::vector<std::string> releases, filelocks;
// Item locks the process holds already ("file,level/id"), as _CP_item_held answers.
extern std::set<std::string> held;
// File locks refused before one is granted.
extern int filelock_refusals;
// Commands run through _CP_execute; the handler (when set) answers one.
extern std::vector<std::string> commands;
extern std::function<void(const std::string&)> on_execute;
// Index keys by "file|expression": key -> item id; a root on an expression not here fails.
extern std::map<std::string, std::map<std::string, std::string>> indexes;
// Ids a select list gives before its items are read (for a list of a file deleted meanwhile).
extern std::vector<std::string> extra_list_ids;
// A readnext that fails with this error number (0: none).
extern int readnext_error;
// Whole-file reads by groups: the number of groups a file has (an id's group is the sum of its
// bytes modulo this; 0: no file can be read so), and the first group whose read is refused (-1:
// none), after which the engine's select list takes over.
extern int walk_groups, walk_refused_from;
// The groups read, in order; ids whose bodies a group read leaves to _CP_read (long items).
extern std::vector<int> groups_read;
extern std::set<std::string> walk_unread;
// The catalog program: given the table names and the change rows, sets the message number and its
// argument; unset, the machine has no catalog program (the call fails).
extern std::function<void(const std::string& table, const std::string& args, std::string& err, std::string& arg)>
    on_catalog;
void reset();
}  // namespace sql_files_fake
