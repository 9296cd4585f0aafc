// How the image's routines read a caller's string operand and hand text back in it (routines/common.h).
// Kept apart from the file routines so that routines without files (the terminal's) need only this.
#include <cstring>
#include "image/routines/common.h"
#include "runtime/value.h"

namespace vr {

text text_of(sdata_t** v) {
    if (!v || !*v || (*v)->l <= 0) return text{reinterpret_cast<const uint8_t*>(""), 0};
    return text{reinterpret_cast<const uint8_t*>((*v)->s), size_t((*v)->l)};
}

void store_text(sdata_t** v, const uint8_t* p, size_t n) {
    if (!v) return;
    sdata_t* t = *v;
    if (t && !(t->f & sd::STATIC) && t->b >= int32_t(n) && n > 0) {
        t->r = 0;
    } else {
        if (t && !(t->f & sd::STATIC)) str_free(v);
        *v = n ? str_alloc(int(n), sd::VAR) : _str_null;
        t = *v;
    }
    if (n) {
        std::memcpy(t->s, p, n);
        t->l = int32_t(n);
        t->s[n] = 0;
    }
}

}  // namespace vr
