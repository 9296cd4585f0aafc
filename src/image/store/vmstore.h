// The frame store of a booted machine: the hashed-file layer's frames taken from the monitor's buffer
// pool, under the monitor's group locks, for the virtual routines of the process that runs them.
//
// Contract:
// - A frame taken with get stays resident (its use count raised) until the matching put; put of a
//   frame taken for writing marks its buffer modified, so the flushers write it back.
// - Group locks belong to the calling process at its current program level; the space latch holds
//   the line number + 1 of its holder and is taken over from a holder whose process is gone.
// - Nothing waits here: a lock held elsewhere answers -1 and the routine decides (vm_retry).
#pragma once
#include <cstdint>
#include <type_traits>
#include "image/store/hfile.h"

// The store of this process's machine (frames 1 .. the machine's highest FID), the overflow space in
// space_fid. Valid only inside a process of a booted machine.
hf_store* vm_store(uint32_t space_fid);

// The program level the routine runs for (the virtual process's current level).
int vm_level();

// Runs op, a callable answering the layer's result (a lambda over the call's operands, captured by
// reference: nothing with a destructor, since a call may leave the monitor), until it gives something
// else than HF_LOCKED, pausing between tries (vm_lock_pause). vm_retry_call is its engine.
int vm_retry_call(int (*op)(void* ctx), void* ctx);
template <class F>
int vm_retry(F&& op) {
    using fn = std::remove_reference_t<F>;
    return vm_retry_call([](void* c) { return int((*static_cast<fn*>(c))()); },
                         const_cast<void*>(static_cast<const void*>(&op)));
}
// Whether the process is inside an update of the layer (it holds a group's update lock or the space
// latch): a call cut short there may have left a group half changed, which no other call of this
// process may meet.
bool vm_update_under_way();

// The pause before try n + 1 of a group lock held elsewhere: a group is held for microseconds, so the
// first tries come quickly (a reader let in at its turn is not kept waiting), and the pauses double
// up to the 50 ms of the monitor's lock waits.
void vm_lock_pause(unsigned n);

// This process's line's holds on files (hfile.h, "Holds"), kept in the image root frame.
// vm_hold records a hold on the file fr names. vm_give_back gives a deleted file's primary groups
// back once no other line holds it: this session's own handles do not keep it, they are refused
// from then on (vm_gone true for a copy of the reference) until a lookup of the session reaches a
// file of the same reference again (vm_hold).
int vm_hold(hf_store* s, const file_ref* fr, int kind);
void vm_holds_end(hf_store* s);
int vm_give_back(hf_store* s, const file_ref* fr, bool* given);
bool vm_gone(const file_ref* fr);
// The machine's cold start, before the first log-on: the holds that sessions of earlier boots left go,
// the lost mark with them. Should another line already run a session (one that connected while the
// boot process was still starting), only the holds of lines without a process go and the mark stays.
void vm_holds_boot(hf_store* s);

// Frames this process holds that no name reaches from one update to the next: a new file's groups
// until the registry names the file, a deleted file's from the moment no name leads to them until
// they go back to the free chain. Each update's end keeps them listed in flight with the frames the
// process owes, so that a write-back pass taken between the updates, then a crash, leaves them to
// go back at the next start instead of reached by nothing. vm_unnamed_keep adds a run (up to four
// at once), vm_unnamed_done forgets them all once they are named or given back.
void vm_unnamed_keep(uint32_t first, uint32_t n);
void vm_unnamed_done();
// For the crash tests only, when Q4_TEST_STOP_UNNAMED=n is in the process's environment: the process
// stops itself (SIGSTOP) the n-th time (the first for a value below 1) it passes a step where such
// frames are held between two updates, so that a test can take a pass and kill at that moment.
void vm_unnamed_pause();
