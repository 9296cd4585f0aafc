// Fake of the select-list calls of the host-program interface (fakes/cp_lists.h). A list handle
// made on a variable holding none reads the default list, which it takes over; at its end it gives
// -36 and its next read takes the default list again, as the run time's list strings do.
#include "fakes/cp_lists.h"

#include "runtime/cp.h"

namespace fake_lists {
namespace {
constexpr int FIRST_HANDLE = 100;
struct list {
    std::vector<std::string> ids;
    size_t pos;
    bool live;
    bool of_file;
};
std::vector<list> lists;
}  // namespace

std::map<int, std::vector<std::string>> file_ids;
std::vector<std::string> default_ids;

void reset() {
    lists.clear();
    file_ids.clear();
    default_ids.clear();
}
int live_handles() {
    int n = 0;
    for (const list& l : lists) n += l.live;
    return n;
}
int made_handles() { return (int)lists.size(); }

namespace {
list* of(int h) {
    const int i = h - FIRST_HANDLE;
    return i >= 0 && i < (int)lists.size() && lists[(size_t)i].live ? &lists[(size_t)i] : nullptr;
}
int handle(int* var) {
    if (of(*var)) return *var;
    lists.push_back({{}, 0, true, false});
    *var = FIRST_HANDLE + (int)lists.size() - 1;
    return *var;
}
int fail(int e) {
    _CP_errno = e;
    return -1;
}
}  // namespace
}  // namespace fake_lists

using namespace fake_lists;

extern "C" {

int _CP_select(int file, int* var, int) {
    list* l = of(handle(var));
    auto f = file_ids.find(file);
    if (f == file_ids.end()) return fail(-8);
    *l = {f->second, 0, true, true};
    return (int)l->ids.size();
}

int _CP_readnext(CPSTR* id, int* var, int*, int) {
    list* l = of(handle(var));
    if (!l->of_file && l->pos >= l->ids.size()) {
        l->ids.swap(default_ids);
        default_ids.clear();
        l->pos = 0;
    }
    if (l->pos >= l->ids.size()) {
        l->ids.clear();
        l->of_file = false;
        return fail(-36);
    }
    _CP_str_free(*id);
    *id = _CP_mkstr(l->ids[l->pos++].c_str());
    return 0;
}

int _CP_clearselect(int h) {
    list* l = of(h);
    if (!l) return fail(-36);
    l->live = false;
    return 0;
}

}  // extern "C"
