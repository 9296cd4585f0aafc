// Locks between the processes of a machine, as native code above the monitor calls them: group read
// and update locks on a group of a hashed file, and item locks on one item of a file. The virtual
// code reaches the same locks through branch-table slots; both doors share one implementation, so a
// lock taken by either is seen by the other. Owned by the monitor.
//
// Contract kept by every entry here:
//  - The group is named by the FID of its first frame. The entry makes the frame resident itself; a
//    frame that no disk holds or that cannot be read gives -1 and changes nothing.
//  - No entry waits for a lock: a request that finds it taken returns 0 at once and the caller
//    decides whether to try again (the monitor's own waits are 50 ms sleeps).
//  - A lock belongs to the calling process's line and to a program level (0..15); releases name the
//    level they release. A lock whose holder's process is gone is released by the next request that
//    meets it, so a process killed in the middle of an update never blocks the machine.
//  - Another process's locks are released only when that process is gone, or by the machine's own
//    control paths (lock_release_process).
#pragma once
#include <cstdint>

extern "C" {

// ---- group locks (a group of a hashed file, kept in the trailer of its first frame)

// Results of the group-lock requests.
enum { GL_REFUSED = 0, GL_GRANTED = 1, GL_NOFRAME = -1 };

// Read lock; refused while an update lock is held or pending on the group.
int gl_lock_r(uint32_t group_fid, int level);
// Read lock with intent to update: one intent holder at a time.
int gl_lock_ri(uint32_t group_fid, int level);
// Update lock. A request refused only because readers remain stays pending (no new reader gets in)
// and is granted when repeated after the readers are gone; the caller's own read lock of the same
// level is turned into the update lock.
int gl_lock_u(uint32_t group_fid, int level);
// The update lock as gl_lock_u, granted with the group's update sequence left as it is: the holder
// calls gl_update_begins before it changes any frame of the group, so that an update that ends up
// changing nothing (a rewrite of an unchanged item) and the reading before a change keep snapshot
// readers going.
int gl_lock_u_unmarked(uint32_t group_fid, int level);
void gl_update_begins(uint32_t group_fid);
// Release the caller's own read or update lock of this level; nothing when it holds none.
int gl_unlock_r(uint32_t group_fid, int level);
int gl_unlock_u(uint32_t group_fid, int level);

// The update sequence of a group, in the buffer header of its first frame (`update_seq`): every grant
// of the update lock (or gl_update_begins after an unmarked one) makes it odd and new before the
// holder changes a frame of the group, and the
// release (or the release of a gone holder's lock) makes it even again. A reader that keeps the first
// frame's buffer resident may copy from the group without a read lock: it reads an even sequence,
// copies, and the copy stands only when the sequence has not moved meanwhile. Such a reader that finds
// an update in progress asks for its turn (gl_ask_turn, the group's first frame's buffer at hand): new
// update requests stand back, as for a refused read lock, until it is done (gl_turn_done).
struct buffer_header;
void gl_ask_turn(struct buffer_header* first);
void gl_turn_done(struct buffer_header* first);

// One group lock of a process's local lock table.
struct gl_report {
    uint32_t fid;      // first frame of the group
    uint32_t stamp;    // stamp of the lock
    uint8_t level;     // program level
    uint8_t kind;      // 0 read, 1 update, 2 update still waiting for readers
};
// The n-th (from 1) group lock of PIB `pib` (negative: the caller's): 1 and *out filled, 0 none.
// n = 0 answers whether the process holds any group lock (1 or 0).
int gl_local_info(int pib, int n, gl_report* out);

// ---- item locks (one item of a file; a machine-wide table, cached in the group's trailer)

// The key of an item lock: the file identification (two values, neither 0) and the item id. Only
// the first 20 bytes of the id are kept; an id ends at its length or at the first mark above 0xFC.
struct ilock_key {
    uint32_t file1, file2;
    const uint8_t* id;
    int32_t idlen;
    uint8_t exact;     // compare ids byte for byte; otherwise letter case is ignored
    uint8_t flags;     // bit 7 is kept with the lock (reported by il_info)
};

// Request modes of ilock.
enum {
    IL_TAKE = 0,       // take the lock
    IL_RELEASE = 1,    // release the caller's own lock of this level or deeper instead of taking one
    IL_KEEP_OWN = 2,   // with IL_RELEASE: keep the own lock, only test for another owner
    // Take the file's lock (a key with the empty id, in the file's first group) in place of the locks
    // of all its items: granted only while no other process holds any lock of the file (item or file);
    // while it is held every other process's take or IL_KEEP_OWN test of an item of the file meets it
    // as a conflict, as if the holder had locked that item. It goes as any lock of the caller's does.
    IL_WHOLE_FILE = 4,
};
// Results of ilock.
enum { IL_CONFLICT = 0, IL_TAKEN = 1, IL_OWN = 2, IL_NOFRAME = -1 };
// Takes (or, in release mode, tests and frees) the lock of the item in the group whose first frame is
// group_fid. On a conflict *owner (when not null) receives the holder's line number + 1.
int ilock(uint32_t group_fid, const ilock_key* k, int level, int mode, int* owner);
// Whether the caller holds the item's lock at this level or deeper, found among its own entries
// without the table's latch or a search of the table: 1 when ilock would answer IL_OWN, else 0 (the
// lock is then to be asked for).
int il_held(const ilock_key* k, int level);
// Releases one lock of PIB `pib` (negative: the caller's): the lock of the key's item at this level
// or deeper; with a key whose id is null the oldest lock of that file and level; with a null key the
// oldest lock of that level. 1 released, 0 none. Another process's lock only when it is gone.
int iunlock(int pib, int level, const ilock_key* k);
// Releases every lock of PIB `pib` (negative: the caller's) taken at this level or deeper. A negative
// level also frees the entries (-2 or lower: all of them; below -2 the table is compacted).
void iunlock_a(int pib, int level);

// One item lock of a process.
struct il_report {
    uint32_t file1, file2;
    uint8_t level;
    uint8_t flags;
    uint32_t time_ms, time_day;   // when it was taken (the process's clock)
    uint8_t id[21];               // up to 20 bytes, ended by 0xFF
    int32_t idlen;
};
// The n-th (from 1) active item lock of PIB `pib` (negative: the caller's): 1 and *out filled, 0 none.
int il_info(int pib, int n, il_report* out);
// The group whose first frame is group_fid was moved: its locks are kept, marked as moved.
int ilock_mv(uint32_t group_fid);

// ---- control paths of the machine

// Releases every group and item lock of PIB `pib`: the process's own exit, the clean-up of a process
// that is gone, the shutdown. 0, or -1 for an index outside the table.
int lock_release_process(int pib);
// Its group locks only: a gone process's line kept for its transaction keeps the item locks until the
// transaction is put back (q4::kPidTxKept). 0, or -1 for an index outside the table.
int lock_release_groups(int pib);

// Takes back PIB `pib` whole when its process is gone (its pid no longer runs, or now names a process
// that started after the line's): group and item locks, the use counts and busy bytes of its buffers,
// its spin, latch and buffer-pool lock holds, then the slot itself (pid 0). 1 taken back, 0 when the
// line is free, live, the caller's own, or being taken back by another process. A line whose process
// had an open transaction that changed items (PIB tx_pid) gives back all but its item locks and is
// kept (pid q4::kPidTxKept, MCB tx_kept counted) for the image to put the transaction back; 0.
int line_reclaim(int pib);
// The memory locks, write holds and word-lock latch that PIB `pib` took through the lock doors and
// still holds, given back: for a line whose process is gone (line_reclaim). 0, or -1 outside the table.
int lock_holds_give_back(int pib);
// line_reclaim of every line of the table; the number taken back.
int lines_reclaim(void);
// A free line of the table (1 .. user lines - 1) borrowed by a process of the machine that has none
// (a helper of the signaler): claimed for this process and made its own, so that it takes group and
// item locks and uses buffers as a line's process does; its index, or -1 when no line is free.
// line_give_back returns it: whatever locks it still holds released, the slot free (pid 0).
int line_borrow(void);
void line_give_back(int pib);

}  // extern "C"
