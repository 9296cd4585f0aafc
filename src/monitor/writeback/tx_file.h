// The head of a line's transaction file ("q4tx.<key>.<line>", wb_tx_file_path): the part of its
// layout that the write-back passes write as well as the image's transactions (image/routines/txn.cpp,
// which owns the records that follow). A public header of this module.
//
// The file: the head (magic, the writing process, the generation its records carry, the session's
// flags and the machine's keyed sum of them), then
// kTxCuts cuts, then the records. A cut says how much of the file a write-back pass's snapshot
// came after: pass `pass` took its snapshot when the line's transaction of generation `generation`
// had written its records up to `end`. The pass writes it into the file's slot pass % kTxCuts and
// syncs the file before the pass is journalled (the write-ahead rule); a pass that never reached the
// journal leaves a cut that the next pass of the same number writes over, and one that the boot's
// replay drops (tx_cuts_after_replay). So at a start the newest cut of the head's generation tells
// which records a pass laid down may hold the changes of: only their images are put back. The
// others were written after the last pass the disk holds, from texts the pool had then (perhaps a
// commit no pass wrote, which the crash lost): the disk's text is what the last pass left.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace mon {

#pragma pack(push, 1)
struct tx_head {
    char magic[8];
    int32_t pid;
    uint32_t generation;   // 0 in a file that never was emptied by its head
    uint32_t flags;        // the session's (image/routines/txn.cpp)
    uint8_t mac[16];       // the machine's keyed sum of the above and the line (image/routines/txn.cpp)
};
struct tx_cut {
    uint64_t pass;         // 0: none
    uint32_t generation;
    uint32_t zero;
    uint64_t end;          // the records before this offset were written before the pass's snapshot
};
#pragma pack(pop)

constexpr int kTxCuts = 2;
constexpr off_t kTxCutsAt = off_t(sizeof(tx_head));
constexpr off_t kTxRecordsAt = kTxCutsAt + off_t(kTxCuts * sizeof(tx_cut));

inline off_t tx_cut_at(uint64_t pass) { return kTxCutsAt + off_t((pass % kTxCuts) * sizeof(tx_cut)); }

// Where the records a pass laid down may hold end, for a file of `generation` whose cuts are given:
// the newest cut of that generation, or kTxRecordsAt (none) when no pass came after its first record.
inline off_t tx_held_end(const tx_cut* cuts, uint32_t generation) {
    const tx_cut* best = nullptr;
    for (int i = 0; i < kTxCuts; ++i)
        if (cuts[i].pass && cuts[i].generation == generation && (!best || cuts[i].pass > best->pass)) best = &cuts[i];
    return best && off_t(best->end) > kTxRecordsAt ? off_t(best->end) : kTxRecordsAt;
}

// At the boot, once the journal's passes are laid down up to `last`: every line's file loses the
// cuts of passes beyond it (they never reached the journal), synced, before any pass of the new run.
void tx_cuts_after_replay(uint64_t last);

}  // namespace mon
