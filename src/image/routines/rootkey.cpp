// The routines ROOT and KEY: a program's look-ups in the secondary indexes the machine keeps
// (store/index.h). ROOT opens the file as OPEN does and gives the root of one attribute's index;
// KEY seeks a key behind a root and hands the key and its ids back in the caller's variables.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/store/index.h"
#include "image/routines/common.h"
#include "q4/sdata.h"

namespace vr {

namespace {

constexpr int NO_FILE = -8;
constexpr int NO_KEY = -1;  // no key at or after the one asked for

using strings = std::vector<std::string>;

// The attribute an index expression names: "A" (either case) and a number; -1 for any other.
int attr_of_expr(text t) {
    if (t.n < 2 || t.n > 5 || (t.p[0] != 'A' && t.p[0] != 'a')) return -1;
    int n = 0;
    for (size_t i = 1; i < t.n; ++i) {
        if (t.p[i] < '0' || t.p[i] > '9') return -1;
        n = n * 10 + (t.p[i] - '0');
    }
    return n <= kIndexMaxAttr ? n : -1;
}

std::string ids_text(const strings& ids, size_t count) {
    std::string t;
    for (size_t i = 0; i < ids.size() && i < count; ++i) {
        if (i) t += char(mk::VM);
        t += ids[i];
    }
    return t;
}

}  // namespace

// (&file name, &index name, casing). The root of an index the machine keeps for the file; the
// index name is the expression "A" and an attribute number.
int r_root(gate::root_view v, int, int) {
    file_ref fr{};
    sdata_t* no_section = nullptr;
    // The file is opened as OPEN opens it, with the data section.
    const auto open_args = gate::open_view::pack(&fr, &no_section, v.file_name());
    if (r_open(gate::open_view{open_args.data()}, int(open_args.size()), 1) < 0) return NO_FILE;
    const int attr = attr_of_expr(text_of(v.index_name()));
    hf_store* s = store();
    if (attr < 0 || !s) return IX_NO_INDEX;
    return index_root(s, &fr, uint32_t(attr));
}

// (operation, root, &key, &id, &position). "X": the first key at or after the key given, the key
// replaced by it, its ids (value marks between them) and, in position, 1 when it has several;
// "N" (either case): the same with the key's first id alone.
int r_key(gate::key_pos_view v, int count, int) {
    if (count < 5) return IX_UNUSABLE;
    const int op = v.oper() & 0xFF;
    if (op != 'X' && op != 'N' && op != 'n') return IX_UNUSABLE;
    const text k = text_of(v.key());
    std::string key;  // copied out: the key variable's block may be reused below
    strings found;
    const int rc = index_seek(store(), v.root(), std::string(reinterpret_cast<const char*>(k.p), k.n),
                              op == 'X' ? SIZE_MAX : 2, &key, &found);
    if (rc < 0) return rc;
    if (rc == 0) return NO_KEY;
    const std::string ids = ids_text(found, op == 'X' ? found.size() : 1);
    store_text(v.key(), reinterpret_cast<const uint8_t*>(key.data()), key.size());
    store_text(v.id(), reinterpret_cast<const uint8_t*>(ids.data()), ids.size());
    if (v.position()) {
        const int32_t several = found.size() > 1 ? 1 : 0;
        std::memcpy(v.position(), &several, sizeof several);
    }
    return 0;
}

}  // namespace vr
