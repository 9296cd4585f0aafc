// Stand-in answers of the gate without a machine. Internal day numbers count from 31 December 1967
// (day 0), so 1 January 1970 is day 732; TIMEDATE() is "HH:MM:SS DD MON YYYY".
#include "monitor/gate/gate_codes.h"
#include "vobjlib/standin.h"
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <list>
#include "interp/interp.h"
#include "runtime/commands.h"
#include "runtime/compare.h"
#include "runtime/conv.h"
#include "runtime/mathfn.h"
#include "vobjlib/vobj_asm.h"
#include "runtime/system.h"
#include "runtime/value.h"

int64_t vobj_standin_now = 0;
std::vector<std::string> vobj_standin_commands;
std::vector<vobj_tape_rec> vobj_standin_tape;
size_t vobj_standin_tape_pos = 0;
std::map<std::string, std::vector<uint8_t>> vobj_standin_modules;
std::string vobj_standin_folder;

namespace {

void give(int64_t where, const std::string& text);

constexpr int64_t DAY_OF_1970 = 732;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int LOAD_NOT_FOUND = -1;

// Images handed out, kept while the process runs (a running program may still use an old one).
std::list<std::vector<char>> g_images;
std::map<std::string, char*> g_loaded;

std::string text(const sdata_t* s) { return s ? std::string(s->s, (size_t)(s->l > 0 ? s->l : 0)) : ""; }

// The module a name names: registered, or read from the folder (assembled when it is source).
bool find_module(const std::string& name, std::vector<uint8_t>& m) {
    auto k = vobj_standin_modules.find(name);
    if (k != vobj_standin_modules.end()) {
        m = k->second;
        return true;
    }
    if (vobj_standin_folder.empty() || name.find('/') != std::string::npos || name.empty() || name[0] == '.')
        return false;
    std::ifstream f(vobj_standin_folder + "/" + name, std::ios::binary);
    if (!f) return false;
    m.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (m.size() >= 4 && (std::memcmp(m.data(), "JBOV", 4) == 0 || std::memcmp(m.data(), "VOBJ", 4) == 0)) return true;
    std::string err;
    std::vector<uint8_t> a;
    if (!vobj_assemble(std::string(m.begin(), m.end()), a, err)) return false;
    m.swap(a);
    return true;
}

// The image as the program cache leaves it: not verified yet, named.
int load(const sdata_t* name, int64_t* block) {
    std::string n = text(name);
    if (!n.empty() && n[0] == '_') n.erase(0, 1);
    std::vector<uint8_t> m;
    if (!find_module(n, m)) return LOAD_NOT_FOUND;
    // The list node, then the image: the module image address is the image's own.
    std::vector<char>& room = g_images.emplace_back(PLD_NODE_ROOM + pld_img::OBJECT + m.size() + 8, 0);
    char* image = room.data() + PLD_NODE_ROOM;
    std::memcpy(image + pld_img::OBJECT, m.data(), m.size());
    *(int32_t*)(image + pld_img::LOADING) = 1;
    *(int32_t*)(image + pld_img::FLAGS) = IMG_KEPT;
    *(uint32_t*)(image + pld_img::OBJ_SIZE) = (uint32_t)m.size();
    std::strncpy(image + pld_img::NAME, n.c_str(), 63);
    std::strncpy(image + pld_img::ITEM, n.c_str(), 55);
    g_loaded[n] = image;
    block[0] = (int64_t)(uintptr_t)image;
    block[1] = (int64_t)(uintptr_t)_P_vm_interp_sub;
    block[2] = (int64_t)(uintptr_t)image;
    block[5] = (int64_t)(uintptr_t)room.data();
    return 0;
}

// A command request: recorded; its output is its own text.
void command(int64_t cmd, int64_t out, int64_t codes) {
    sdata_t** c = (sdata_t**)cmd;
    std::string t = c ? text(*c) : "";
    vobj_standin_commands.push_back(t);
    if (out) give(out, t);
    if (codes) give(codes, "");
}

int64_t now() { return vobj_standin_now ? vobj_standin_now : (int64_t)std::time(nullptr); }

// A TMP string left where the caller's result pointer is, replacing what was there.
void give(int64_t where, const std::string& text) {
    sdata_t** out = (sdata_t**)where;
    if (!out) return;
    sdata_t* s = str_alloc((int)text.size(), sd::TMP);
    if (!text.empty()) std::memcpy(s->s, text.data(), text.size());
    if (*out) str_free(out);
    *out = s;
}

std::string timedate() {
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    std::time_t t = (std::time_t)now();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %02d %s %04d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900);
    return buf;
}

// A record or a mark at the tape's position, dropping what followed it.
int tape_put(bool mark, int64_t where) {
    sdata_t** pp = (sdata_t**)where;
    std::string text = pp && *pp ? std::string((*pp)->s, (size_t)(*pp)->l) : std::string();
    vobj_standin_tape.resize(vobj_standin_tape_pos);
    vobj_standin_tape.push_back(vobj_tape_rec{mark, text});
    ++vobj_standin_tape_pos;
    return 0;
}

// The next record into the target; a mark or the end of the tape answers -1 (a mark is passed).
int tape_get(int64_t where) {
    if (vobj_standin_tape_pos >= vobj_standin_tape.size()) return -1;
    const vobj_tape_rec& r = vobj_standin_tape[vobj_standin_tape_pos++];
    if (r.mark) return -1;
    give(where, r.text);
    return 0;
}

// SORT and SORTX without the machine's routine: the elements between the marks (value, subvalue and
// attribute marks alike) in ascending order (descending when SORTX's first number is not 0), the
// marks left where they were, so the result has the array's length. Letters compare without regard
// to case unless CASING is on.
void sort_into(int64_t result, int64_t array, bool descending, int64_t casing) {
    sdata_t** out = (sdata_t**)result;
    const sdata_t* a = *(sdata_t**)array;
    if (!out || !*out || !a || (*out)->b < a->l) return;
    const unsigned char* t = (const unsigned char*)a->s;
    std::vector<std::string> elems;
    std::string marks;
    std::string cur;
    for (int i = 0; i < a->l; ++i) {
        if (t[i] >= mk::SVM) {
            elems.push_back(cur);
            marks += (char)t[i];
            cur.clear();
        } else {
            cur += (char)t[i];
        }
    }
    elems.push_back(cur);
    auto key = [casing](const std::string& s) {
        std::string k = s;
        if (!casing)
            for (char& ch : k) ch = (char)_chars_upr[(unsigned char)ch];
        return k;
    };
    std::stable_sort(elems.begin(), elems.end(), [&](const std::string& x, const std::string& y) {
        return descending ? key(y) < key(x) : key(x) < key(y);
    });
    std::string r;
    for (size_t k = 0; k < elems.size(); ++k) {
        r += elems[k];
        if (k < marks.size()) r += marks[k];
    }
    std::memcpy((*out)->s, r.data(), r.size());
    (*out)->l = (int32_t)r.size();
}

}  // namespace

bool vobj_standin_answer(uint32_t code, const int64_t* a, int* result) {
    *result = 0;
    switch (code) {
    case gate::DATE: *result = (int)(now() / SECONDS_PER_DAY + DAY_OF_1970); return true;
    case gate::TIME: *result = (int)(now() % SECONDS_PER_DAY); return true;
    case gate::TIMEDATE: give(a[0], timedate()); return true;
    case gate::TAPE_WRITET: case gate::TAPE_WRITET_ERR: case gate::TAPE_WRITETX: case gate::TAPE_WRITETX_ERR:
        *result = tape_put(false, a[0]);
        return true;
    case gate::TAPE_WEOF: case gate::TAPE_WEOF_ERR: *result = tape_put(true, 0); return true;
    case gate::TAPE_REWIND: case gate::TAPE_REWIND_ERR: vobj_standin_tape_pos = 0; return true;
    case gate::TAPE_READT: case gate::TAPE_READT_ERR: case gate::TAPE_READTX: case gate::TAPE_READTX_ERR: *result = tape_get(a[0]); return true;
    case gate::SYSTEM:
        // No machine: every number the monitor would answer is the empty string.
        return true;
    case gate::LOAD: *result = load((const sdata_t*)a[0], (int64_t*)a[1]); return true;
    case gate::TCL: command(a[0], 0, 0); return true;
    case gate::TCL_RESULT: command(a[0], a[1], 0); return true;
    case gate::EXECUTE: command(a[0], 0, 0); return true;
    case gate::EXECUTE_RETURNING: command(a[0], 0, a[1]); return true;
    case gate::EXECUTE_CAPTURING: command(a[0], a[1], 0); return true;
    case gate::EXECUTE_BOTH: command(a[0], a[1], a[2]); return true;
    case gate::CHAIN: command(a[0], 0, 0); return true;
    case gate::KOLBASE: return true;
    case gate::SORT: sort_into(a[0], a[1], false, a[2]); return true;
    case gate::SORTX: sort_into(a[4], a[0], a[1] != 0, a[5]); return true;
    }
    return false;
}

bool vobj_standin_obsolete(const std::string& name) {
    auto k = g_loaded.find(name);
    if (k == g_loaded.end()) return false;
    *(int32_t*)(k->second + pld_img::FLAGS) |= IMG_OBSOLETE;
    return true;
}
