// slot_walk: the one walk of the slots of a group (group_item.h), shared by every reader of the layout:
// the hashed-file layer over the frames it loaded (image/store/hfile.cpp) and the run time's direct
// reader over the buffer pool (runtime/direct_read.cpp). A group is slot after slot from its first
// byte, ended by a segment mark where the next slot would begin; a slot is its 8-byte header, then
// bytes up to its final segment mark, count bytes after the slot's first byte. The walk owns that
// order and the header rule every reader needs to go on (a count that at least covers the header);
// what a slot holds (its id, body or indirect chain) each reader reads in its visit, its own way.
//
// A reader R keeps the walk's position, on the first byte of a slot or of the group's end, and gives:
//   bool at_end()                        the byte at the position is the group's end mark
//   bool header(group_item* h)           copies the header at the position (false: not readable)
//   bool enter(const group_item& h)      takes the slot whose header h is (false: out of the layout)
//   bool next()                          moves past the slot entered, whose final byte must be the
//                                        segment mark (false: it is not, or cannot be reached)
// and visit(const group_item& h) answers true to end the walk there. A visit may move the reader along
// the slot, as long as next still finds the slot's end. Nothing here allocates, throws or jumps.
#pragma once
#include <cstdint>
#include "q4/group_item.h"

namespace q4 {

// How a walk of the slots ended.
enum class walk_end {
    group_end,      // the group's end mark, every slot visited
    out_of_layout,  // a slot that does not hold the layout (the reader's position is on it)
    stopped,        // the visit ended the walk
};

template <class R, class V>
inline walk_end walk_slots(R& r, V&& visit) {
    for (;;) {
        if (r.at_end()) return walk_end::group_end;
        group_item h;
        if (!r.header(&h) || gi_count(&h) < sizeof(group_item) || !r.enter(h)) return walk_end::out_of_layout;
        if (visit(static_cast<const group_item&>(h))) return walk_end::stopped;
        if (!r.next()) return walk_end::out_of_layout;
    }
}

}  // namespace q4
