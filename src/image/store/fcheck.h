// The check of a machine's files, over any frame store (q4machine reads a stopped machine's disk into
// memory for it): every file the image reaches from its root record (the system dictionary, the
// accounts' master dictionaries, the files' dictionaries and data sections, the users file), each
// group's overflow chain and each indirect item's chain, the free chain and the space record.
//
// A finding is a frame reached twice (by two files, two chains or a loop), a link or a slot that does
// not hold the layout, a free frame without its mark or reached by a file, a free count that
// differs from the chain, frames of the used space that nothing reaches, and a file the registry
// holds that no name reaches (its frames count as reached: they stay the file's). The repair does only
// what needs no guess: a chain that meets a frame another chain reached first (in the order of the
// walk) is cut before it, and the item or group it cut short is reported; then the free chain is
// rebuilt from the frames of the used space that no file reaches, so that no frame a file reaches is
// ever handed out. What a file holds is otherwise reported, never changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include "image/store/hfile.h"

// The frames that updates in flight had taken or were giving back when the last write-back pass
// was taken (runs of (first FID, frames)); `unknown` when not every such frame is listed. Those that
// nothing reaches are no finding: the repair gives them back to the free chain.
struct fcheck_flight {
    const uint32_t* runs;
    uint32_t nruns;
    bool unknown;
};

// Frames whose content the check cannot trust (ascending FIDs): a damaged write-back journal lost a
// pass, and the passes after it may have reached the disk in part. Every item of a group whose
// chain, or one of whose items' chains, meets such a frame is a finding, named; the repair makes
// those items absent (the group left empty, its other frames given back with the free chain). An
// index of such a file, or one whose table or tree meets such a frame, is a finding too, and the
// repair marks it broken: queries read the file instead of an index that may miss or name items.
struct fcheck_untrusted {
    const uint32_t* fids;
    size_t n;
};

struct fcheck_result {
    int findings;     // problems found
    bool repaired;    // a chain was cut or the free chain was rebuilt
};

// Each finding (and, with repair, what was done) as one line of text to say(ctx, line).
typedef void (*fcheck_say)(void* ctx, const char* line);
int fcheck_run(hf_store* s, bool repair, fcheck_say say, void* ctx, fcheck_result* out,
               const fcheck_flight* flight = nullptr, const fcheck_untrusted* untrusted = nullptr);
