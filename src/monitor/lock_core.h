// The lock tables under the native doors (glock.cpp, ilock.cpp, locks_owner.cpp; the doors are in
// locks.h): the lines that hold them, the latches, the owner records of memory locks and write holds,
// and the group and item lock requests.
#pragma once
#include <cstdint>
#include "q4/pib.h"
#include "q4/buffer.h"
#include "monitor/locks.h"

namespace mon {

PIB* pib_at(int index);                              // PIB n, the own PIB for n < 0; null outside
bool holder_gone(PIB* p);                            // another process that left or no longer exists
bool line_kept(const PIB* p);                        // its pid is q4::kPidTxKept (glock.cpp)
bool reap_line(uint16_t pnum);                       // release a gone holder's locks (pnum = line + 1)
bool reap_dead();                                    // release the locks of every gone process
// Latch words (the item-lock table's, the group-lock free list's, a group's) hold their holder's line
// + 1 (kLatchNoLine for a process without a line), 0 when free: one store names the holder.
constexpr uint16_t kLatchNoLine = 0xFFFF;
uint16_t latch_mark();
// Takes the latch when it is free, or when its holder's process is gone (or, with own_left, when it
// is this process's own, left by a path that was cut short). Never from a live holder.
bool latch_try(uint16_t* l, bool own_left = true);
void latch_free(uint16_t* l);
// Owner records of the lock doors' memory locks and write holds (locks_owner.cpp): what the doors
// set and clear, so that a gone line's are taken back (lock_holds_give_back) and no live line's are.
void mlock_record(buffer_header* h, uint8_t bits, uint8_t were_set);   // bits just set; lockf before
void mlock_unrecord(buffer_header* h, uint8_t bits);                   // bits just cleared
void hold_record(buffer_header* h, bool was_set);                      // the write-hold bit just set
void hold_unrecord(buffer_header* h);                                  // the hold just ended
// The machine-wide latch of word locks and PIB locks (MCB::pib_lock): it holds its holder's mark
// (latch_mark) and is taken over from a line whose process is gone; never waited for.
bool word_latch_try();
void word_latch_free();
int grp_lock_r(buffer_header* h, int level, uint32_t stamp);
int grp_lock_ri(buffer_header* h, int level, uint32_t stamp);
int grp_lock_u(buffer_header* h, int level, uint32_t stamp);
void grp_unlock_r(PIB* p, buffer_header* h, int level);
void grp_unlock_u(PIB* p, buffer_header* h, int level);
int il_request(buffer_header* h, const ilock_key* k, int level, int mode, int* owner);
int il_unlock(PIB* p, int level, const ilock_key* k);
void il_release_level(PIB* p, int level);
void il_release_all(PIB* p);
void ilock_clean();
// The latch word of the item-lock table's stripe that holds the requests of a group (its mark in the
// low half, the sleepers' flag in the high one).
uint32_t* il_stripe_latch_of(uint32_t group_fid);
// Lets go of the stripes' latches that name line mark (line + 1): its process is gone.
void il_latches_give_back(uint16_t mark);
// The stripes of the item-lock table (MCB il_stripe_latch): stripe n's latch word is at n *
// kIlStripeStride, at the start of a cache line of its own.
constexpr int kIlStripes = 16, kIlStripeStride = 16;
// Hooks for the tests that place one line's step inside another line's window; each is null outside
// the tests and, when set, is called where another process may act:
// before each read of a group's cache slot by the item-lock test without the latch,
extern void (*il_between_slot_reads)();
// in a group's move, after it marked the group's cache incomplete and before it takes the latches,
extern void (*il_before_move_latches)();
// in the take-back of a line found free (pid 0), before its locks are released.
extern void (*reap_before_free_line_release)();

}  // namespace mon
