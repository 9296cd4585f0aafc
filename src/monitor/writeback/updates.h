// Between the passes (journal.cpp) and the bookkeeping of the updates they must not cut in half
// (updates.cpp): a pass waits for the updates under way to end before its snapshot, and records the
// frames the updates in flight took or give back. Internal to the write-back module.
#pragma once
#include <cstdint>
#include <unistd.h>
#include "monitor/blocks.h"
#include "q4/pib.h"

namespace mon {

inline PIB* pib_n(int i) { return reinterpret_cast<PIB*>(mcb()->pib_table) + i; }

// A wait that starts with short naps and lengthens them up to kNapMaxUs: a short wait ends at
// once, while a long one leaves the cores to the processes it waits for (on two cores, waiters
// that poll every 100 us keep a pass or the signaler from running for many seconds).
constexpr useconds_t kNapMaxUs = 4000;
inline useconds_t nap(useconds_t us) {
    usleep(us);
    return us * 2 < kNapMaxUs ? us * 2 : kNapMaxUs;
}

// Until no other process is in the middle of an update (at most kQuietWaitMs).
void wait_quiet();
// Under the buffer-pool lock: the frames that updates in flight took or give back, as the record
// at `out`; false when no update has any.
bool flight_record(uint8_t* out);

}  // namespace mon
