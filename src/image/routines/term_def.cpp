// The terminal routines' reader of a type's definition item: "<type>" in the dictionary of the
// terminal definitions ("dm,devices,"), attribute 1 the width and 2 the depth, read through the
// image's own OPEN and READ routines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "image/routines/common.h"
#include "image/routines/term.h"
#include "runtime/value.h"

namespace vr {

int read_term_definition(const char* type, int* width, int* depth) {
    if (!store()) return -1;
    file_ref fr{};
    sdata_t* dict = _cs_("dict");
    sdata_t* name = _cs_("dm,devices,");
    const auto open_args = gate::open_view::pack(&fr, &dict, &name);
    int rc = r_open(gate::open_view{open_args.data()}, int(open_args.size()), 1);
    if (rc == 0) {
        sdata_t* id = _cs_(type);
        sdata_t* item = _str_null;
        const auto read_args = gate::read_view::pack(&id, &fr, &item);
        const int read = r_read(gate::read_view{read_args.data()}, int(read_args.size()), 1);
        rc = read == 0 && item->l > 0 ? 0 : -1;
        if (rc == 0) {
            char t[64] = "";
            std::memcpy(t, item->s, size_t(item->l < 63 ? item->l : 63));
            const char* am = std::strchr(t, char(mk::AM));
            *width = std::atoi(t);
            *depth = am ? std::atoi(am + 1) : 0;
        }
        str_free(&item);
        str_free(&id);
    }
    str_free(&dict);
    str_free(&name);
    return rc;
}

}  // namespace vr
