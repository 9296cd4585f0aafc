// selctl_t: the control block at the start of a select-list string. A list string is an sdata_t
// whose first 20 text bytes are this block, followed by the ids delivered so far, each ended by an
// attribute mark (the last one may end at the end of the text). A string shorter than the block has
// none: it stands for an empty or never-read list. Shared by the run time (which reads the ids) and
// the image's list store (which fills the block and delivers the ids in batches).
#pragma once
#include <cstdint>
#include "q4/layout.h"

struct selctl_t {
    int32_t pos;     // text offset of the next id to deliver; sel::START when nothing was read
    int32_t flags;   // sel::SHARED, sel::NOSHARE
    int32_t listno;  // the store's number of the list behind the string; 0 none (or the default list)
    int32_t kind;    // sel::FROM_IDS for a list built from a string of ids
    int32_t more;    // non-zero (other than -1) while the store holds ids the string does not
};

static_assert(sizeof(selctl_t) == 20);
Q4_AT(selctl_t, pos, 0); Q4_AT(selctl_t, flags, 4); Q4_AT(selctl_t, listno, 8);
Q4_AT(selctl_t, kind, 12); Q4_AT(selctl_t, more, 16);

namespace sel {
constexpr int32_t START = 20;        // text offset of the first id: the size of the block
constexpr int32_t SHARED = 0x40;     // several variables hold the list (counted in px_extsellist)
constexpr int32_t NOSHARE = 0x04;    // copies of the list do not share it
constexpr int32_t FROM_IDS = 1;      // kind of a list built from a string of ids
constexpr int32_t NO_MORE = -1;      // a `more` that also says the store holds nothing further
}  // namespace sel
