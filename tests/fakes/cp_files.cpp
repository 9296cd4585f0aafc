// Fake of the host-program interface's file calls for the slave's file handlers: files are maps of
// id -> item in memory, items can be marked locked by another process, and each call is recorded as
// one line. Results follow the interface: 0 or a handle, or -1 with a negative _CP_errno (-22 no
// item, -5 locked elsewhere, an open failure as scripted). Strings come from the fake _CP_mkstr.
#include "fakes/cp_files.h"

#include <cstring>
#include "runtime/cp.h"

namespace fake_files {
namespace {
// The handle number given to callers is the entry's index in handles. Closing only clears the open
// flag, so a closed number is not given out again until reset empties the list.
struct handle {
    std::string file, section;
    bool open;
};
std::vector<handle> handles;
std::vector<std::string> log;
}  // namespace

std::map<std::string, std::map<std::string, std::string>> files;
std::set<std::string> locked_elsewhere;
std::map<std::string, int> open_errors;
// trans_result starts at 1 because _CP_trans counts zero as a failure, while for the other three
// only a negative value fails.
int filelock_result = 0, fileunlock_result = 0, trans_result = 1, release_all_result = 0;

// Handle numbers start again at 0 afterwards; _CP_errno keeps its last value.
void reset() {
    handles.clear();
    log.clear();
    files.clear();
    locked_elsewhere.clear();
    open_errors.clear();
    filelock_result = fileunlock_result = release_all_result = 0;
    trans_result = 1;
}
const std::vector<std::string>& calls() { return log; }
int open_handles() {
    int n = 0;
    for (auto& h : handles) n += h.open;
    return n;
}
}  // namespace fake_files

using namespace fake_files;

namespace {
// A null string becomes empty, so the log shows null and empty operands alike.
std::string S(CPSTR s) { return s ? std::string(s->s, (size_t)s->l) : ""; }
void rec(const std::string& l) { log.push_back(l); }
int fail(int e) {
    _CP_errno = e;
    return -1;
}
bool ok(int h) { return h >= 0 && h < (int)handles.size() && handles[h].open; }
// Indexes handles unchecked, so callers test ok(h) first.
std::map<std::string, std::string>& file_of(int h) { return files[handles[h].file]; }
bool locked(int h, CPSTR id) { return locked_elsewhere.count(handles[h].file + "/" + S(id)) > 0; }
// Releases the caller's old string before replacing it, so *out must hold null or a valid string
// on entry.
void give(CPSTR* out, const std::string& text) {
    _CP_str_free(*out);
    *out = _CP_mkstr(text.c_str());
}
// Attributes count from 1. In "a^b^c" (^ for the mark) attribute 2 starts at offset 2 and ends
// before the mark at 3, giving "b"; attribute 4 runs out of marks and gives "".
std::string attr_of(const std::string& item, int attr) {
    size_t at = 0;
    for (int i = 1; i < attr; ++i) {
        at = item.find('\xFE', at);
        if (at == std::string::npos) return "";
        ++at;
    }
    size_t end = item.find('\xFE', at);
    return item.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
}  // namespace

extern "C" {

int _CP_open(int* h, CPSTR section, CPSTR name) {
    rec("open " + S(section) + " " + S(name));
    *h = -1;
    // A scripted error wins over the file lookup, so an open can fail with a chosen code whether
    // or not the file exists.
    auto e = open_errors.find(S(section) + " " + S(name));
    if (e != open_errors.end()) return fail(e->second);
    if (!files.count(S(name))) return fail(-3);
    handles.push_back({S(name), S(section), true});
    *h = (int)handles.size() - 1;
    return *h;
}

int _CP_close(int h) {
    rec("close " + std::to_string(h));
    if (!ok(h)) return fail(-8);
    handles[h].open = false;
    return 0;
}

int _CP_read(int kind, CPSTR* item, int h, CPSTR id, int* found) {
    rec("read " + std::to_string(kind) + " " + std::to_string(h) + " " + S(id) + (found ? " found" : ""));
    if (!ok(h)) return fail(-8);
    // Kind 1 reads past a lock held elsewhere; any other kind gets -5 with found set to 0.
    if (kind != 1 && locked(h, id)) {
        if (found) *found = 0;
        return fail(-5);
    }
    // Set before the lookup, so found is 1 even when the item is missing and the call fails with
    // -22.
    if (found) *found = 1;
    auto it = file_of(h).find(S(id));
    if (it == file_of(h).end()) return fail(-22);
    give(item, it->second);
    return 0;
}

int _CP_readv(int kind, CPSTR* value, int h, CPSTR id, int attr, int* found) {
    rec("readv " + std::to_string(kind) + " " + std::to_string(h) + " " + S(id) + " " + std::to_string(attr));
    if (!ok(h)) return fail(-8);
    if (kind != 1 && locked(h, id)) {
        if (found) *found = 0;
        return fail(-5);
    }
    if (found) *found = 1;
    auto it = file_of(h).find(S(id));
    if (it == file_of(h).end()) return fail(-22);
    // An attribute past the item's end is a success with an empty string; only a missing item
    // gives -22.
    give(value, attr_of(it->second, attr));
    return 0;
}

int _CP_write(int kind, CPSTR item, int h, CPSTR id) {
    rec("write " + std::to_string(kind) + " " + std::to_string(h) + " " + S(id) + " " + S(item));
    if (!ok(h)) return fail(-8);
    // The lock counts for every kind here, unlike in the reads.
    if (locked(h, id)) return fail(-5);
    file_of(h)[S(id)] = S(item);
    return 0;
}

int _CP_writev(int kind, CPSTR value, int h, CPSTR id, int attr) {
    rec("writev " + std::to_string(kind) + " " + std::to_string(h) + " " + S(id) + " " + std::to_string(attr) +
        " " + S(value));
    if (!ok(h)) return fail(-8);
    if (locked(h, id)) return fail(-5);
    // Creates an empty item when the id is new, so it must follow the handle and lock checks.
    std::string& item = file_of(h)[S(id)];
    std::string out;
    int n = 1;
    size_t at = 0;
    for (; n < attr; ++n) {
        size_t e = item.find('\xFE', at);
        if (e == std::string::npos) {
            // Pads with the missing marks: for item "a" and attribute 3, n is 1, two marks are
            // added and the value lands after them, giving "a^^x".
            item += std::string((size_t)(attr - n), '\xFE');
            at = item.size();
            break;
        }
        at = e + 1;
    }
    size_t end = item.find('\xFE', at);
    item.replace(at, end == std::string::npos ? std::string::npos : end - at, S(value));
    return 0;
}

int _CP_delete_item(int h, CPSTR id) {
    rec("delete " + std::to_string(h) + " " + S(id));
    if (!ok(h)) return fail(-8);
    // Erasing an absent id still returns 0.
    file_of(h).erase(S(id));
    return 0;
}

int _CP_clearfile(int h) {
    rec("clearfile " + std::to_string(h));
    if (!ok(h)) return fail(-8);
    file_of(h).clear();
    return 0;
}

int _CP_release(int h, CPSTR id) {
    rec("release " + std::to_string(h) + " " + S(id));
    return ok(h) ? 0 : fail(-8);
}

int _CP_release_all(void) {
    rec("release_all");
    return release_all_result < 0 ? fail(release_all_result) : 0;
}

int _CP_filelock(int h) {
    rec("filelock " + std::to_string(h));
    // The handle is recorded but not checked; the scripted result alone decides.
    return filelock_result < 0 ? fail(filelock_result) : 0;
}

int _CP_fileunlock(int h) {
    rec("fileunlock " + std::to_string(h));
    return fileunlock_result < 0 ? fail(fileunlock_result) : 0;
}

int _CP_trans(int operation, int value, CPSTR s) {
    rec("trans " + std::to_string(operation) + " " + std::to_string(value) + " " + S(s));
    // Any result of zero or below gives the fixed code -2, not the scripted number, and success is
    // 1 rather than 0.
    if (trans_result <= 0) return fail(-2);
    return 1;
}

}  // extern "C"
