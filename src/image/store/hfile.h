// Hashed files of the database image: items kept in groups of frames in exactly the layout that the
// run time's direct reader walks (q4/group_item.h), overflow frames taken from and given back to the
// free chain of the overflow space (q4/ovf_space.h).
//
// The layer reaches frames only through a frame store (hf_store below), so the same code serves
// q4mkmachine, which builds a machine's disks in memory, and the virtual routines of a booted machine,
// whose store attaches frames through the buffer pool and takes the group locks. Contract:
// - Every update of a group runs under the store's group update lock on the group's primary frame and
//   changes the overflow space only under the space latch; a read takes the group read lock.
// - An update that cannot complete (no free overflow frame, a damaged group, a refused file) returns
//   an error before the first frame is changed.
// - A process killed at any point of an update leaves every group readable, with the item's old text
//   or its new one (hfile.cpp says how); at worst frames it had taken are lost to the space.
// - Nothing here throws or jumps; frames are taken and handed back in pairs (get, put).
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/file_ref.h"
#include "q4/frame.h"
#include "q4/gate_results.h"

// Results (0 success). The values the run time knows are the gate's numbers (q4/gate_results.h):
// not found, locked, updates not permitted.
enum hf_rc {
    HF_OK = 0,
    HF_NOTFOUND = fres::BAD_REQUEST,
    HF_LOCKED = fres::LOCKED,     // the store could not take a group lock or the space latch
    HF_REFUSED = fres::REFUSED,   // the file does not permit updates
    HF_FULL = -40,      // no free overflow frame
    HF_DAMAGED = -41,   // a frame of the group or chain does not hold the layout (hf_store.bad_fid)
    HF_BADID = -42,     // empty, too long, or holding a mark above the text mark
    HF_BADITEM = -43,   // the item holds a segment mark (0xFF) or is too long
    HF_IO = -44,        // the store could not give a frame (hf_store.bad_fid)
    HF_NOMEM = -45,
    HF_BADFILE = -46,   // the file reference names no groups of this store
    HF_NOTDURABLE = -47, // no write-back pass has reached the disk's journal for a flush period: the
                         // update is refused rather than acknowledged and lost
};

// A short text for a result, for messages.
const char* hf_strerror(int rc);

namespace hf {
constexpr int kIdMax = 1024;               // longest id kept
constexpr size_t kDirectMax = 3 * 4000;    // longer texts become indirect items
constexpr size_t kItemMax = 64u << 20;     // longest item text
// How a frame is taken from the store; CLEAR: for writing, its old contents not needed (the store
// may give it without reading it, with any contents).
enum access { READ = 0, WRITE = 1, CLEAR = 2 };
enum lock_kind { GROUP_READ = 0, GROUP_UPDATE = 1, SPACE = 2 };
}

struct hf_store;
struct hf_store_ops {
    // The frame fid for reading or writing (a frame taken for writing or clearing is written back in
    // due course after put). Null when the store cannot give it (outside its disks, a failed read).
    frame* (*get)(hf_store* s, uint32_t fid, int access);
    void (*put)(hf_store* s, uint32_t fid, frame* f, int access);
    // A group lock on the primary frame fid, or the space latch (fid = the space frame). 0 when taken,
    // -1 when held by another process (the caller answers HF_LOCKED). Null entries: no locking.
    int (*lock)(hf_store* s, uint32_t fid, int kind);
    void (*unlock)(hf_store* s, uint32_t fid, int kind);
    // Frames an update takes from the space, or gives back to it, told before the space record
    // changes: until the update ends no file reaches them. Null: not told.
    void (*in_flight)(hf_store* s, const uint32_t* fids, uint32_t n);
    // A new file's primary groups first..first+n-1, taken: no name reaches them until the caller
    // has the registry name the file, after the update that took them. Told before that update
    // ends. Null: not told.
    void (*unnamed)(hf_store* s, uint32_t first, uint32_t n);
    // The version of group gfid, asked under the caller's group update lock with the group's first
    // frame taken (get, not yet put): the same value at two such calls only when no other update of
    // the group came between them (the caller's own update in between counted as its release will
    // leave it). 0: not known. Null: no versions (every write walks its group).
    uint64_t (*version)(hf_store* s, uint32_t gfid);
};

struct hf_index_ops;
struct hf_store {
    const hf_store_ops* ops;
    uint32_t lo_fid, hi_fid;  // frames the store can give: lo_fid..hi_fid
    uint32_t space_fid;       // frame holding the ovf_space record
    uint32_t bad_fid;         // frame named by the last HF_DAMAGED or HF_IO
    void* impl;
    const hf_index_ops* index;  // null: no secondary indexes
    // Frames an update took from the space and failed before any file reached them (a frame could
    // not be had part-way): owed to the free chain until hf_give_back_owed gives them back. malloc'd.
    uint32_t* owed;
    uint32_t owed_n, owed_cap;
};

// A text read back: malloc'd bytes (null when empty), released by hf_text_free.
struct hf_text {
    uint8_t* p;
    size_t n;
};
void hf_text_free(hf_text* t);

// Secondary indexes kept beside the files of a store (the booted machine's image keeps them; a store
// without them leaves hf_store.index null). The layer tells them of every change of an item while it
// still holds the item's group update lock, so no change slips between an index's build and its
// upkeep; covers is asked first, under that lock, and must cost next to nothing for a file that no
// index covers.
struct hf_index_ops {
    bool (*covers)(hf_store* s, const file_ref* fr);
    // The item id of fr was written (after non-null) or deleted (after null); before is its old text
    // (null when it had none). The change is already made.
    void (*changed)(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const hf_text* before,
                    const hf_text* after);
    // Around a CLEARFILE of a covered file (no group lock held).
    void (*clearing)(hf_store* s, const file_ref* fr);
    void (*cleared)(hf_store* s, const file_ref* fr);
    // The frames first..first+n-1 go back to the free chain (no lock held): no index may name them.
    void (*given_back)(hf_store* s, uint32_t first, uint32_t n);
};


// Overflow space: writes a fresh ovf_space record into s->space_fid for the frames first..end-1.
int hf_space_init(hf_store* s, uint32_t first, uint32_t end);
// Frames left (free chain + never-used tail).
int hf_space_free(hf_store* s, uint32_t* out);
// Takes n contiguous frames (the primary groups of a new file), cleared: from the never-used tail,
// or, when that is too short, a stretch of the free chain that a deleted file gave back.
int hf_space_take_run(hf_store* s, uint32_t n, uint32_t* first);

// Gives the frames first..first+n-1 back to the free chain (the primary groups of a deleted file,
// after hf_clear gave its other frames back). HF_BADFILE when the run is not wholly in the used part
// of the space; the caller makes sure no file still names the frames.
int hf_space_give_run(hf_store* s, uint32_t first, uint32_t n);

// Gives the frames a failed update left owed (hf_store.owed) back to the free chain, under the space
// latch. Call it holding no frame, so each frame it needs can be waited for: HF_OK when none is owed
// any more, HF_LOCKED when the latch is held elsewhere (call again), or the error that stopped it
// (what was not given back stays owed, what was is never given twice).
int hf_give_back_owed(hf_store* s);

// A group whose rewrite a killed process left half done is finished by whoever next locks it (every
// call below does). For the direct reader's group hold: hf_pending tells (the caller holding a lock
// on the group) whether group gfid has such a rewrite, 1 or 0, or an error; hf_settle finishes it
// under the group's update lock (HF_LOCKED when that is held elsewhere).
int hf_pending(hf_store* s, uint32_t gfid);
// The same, read from the group's first frame at hand (a reader that keeps it resident itself).
bool hf_rewrite_pending(const frame* first);
int hf_settle(hf_store* s, uint32_t gfid);

// A new file of `modulo` empty groups; fr receives its reference with the given fr_mod flags.
int hf_create(hf_store* s, uint32_t modulo, uint32_t mod_flags, file_ref* fr);

// The modulo that fits a file expected to hold `items` items whose id and text take about `bytes`
// bytes together: groups about two thirds of a frame full, so a read or an update touches one or two
// frames. A prime (ids that differ in their last characters spread over every group), at most
// fr_mod::MODULO; 1 for an empty file.
uint32_t hf_modulo_for(uint64_t items, uint64_t bytes);

// Checks an id as the writers require it; HF_OK or HF_BADID.
int hf_check_id(const uint8_t* id, size_t n);
uint32_t hf_group_of(const file_ref* fr, const uint8_t* id, size_t n);

// hf_read and hf_delete answer HF_NOTFOUND for an id no item can have (hf_check_id); hf_write refuses
// it with HF_BADID.
int hf_read(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, hf_text* out);
int hf_write(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const uint8_t* text,
             size_t len);
int hf_delete(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n);
// The same, with the item's text before the change handed to keep under the group's update lock,
// once the group is loaded and before anything of the change is written (old null: no such item;
// a delete of a missing item hands it too and changes nothing). keep answering false stops the
// change (HF_NOMEM). A call run again after HF_LOCKED may hand the same text again. keep null: no
// old text wanted. held non-zero: the caller holds the file from every other process's changes of its
// items for as long as it hands the same value, so a write may go by the layout of the group that its
// previous write left, as long as the store's group version (hf_store_ops.version) stands.
struct hf_before {
    bool (*keep)(void* ctx, const hf_text* old);
    void* ctx;
    uint64_t held;
};
int hf_write_kept(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const uint8_t* text,
                  size_t len, const hf_before* b);
int hf_delete_kept(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const hf_before* b);
int hf_clear(hf_store* s, const file_ref* fr);

// Calls fn for every live item of the file, group by group; fn returns non-zero to stop the walk.
typedef int (*hf_item_fn)(void* ctx, const uint8_t* id, size_t n);
int hf_walk(hf_store* s, const file_ref* fr, hf_item_fn fn, void* ctx);
// The same over the one group whose primary frame is gfid (as far as it holds the layout).
int hf_walk_group(hf_store* s, uint32_t gfid, hf_item_fn fn, void* ctx);

// Calls fn for every frame the file reaches: the frames of each group's chain (id null) and of each
// live indirect item's chain (id the item's), group by group. Goes on past a damaged group; the
// result is HF_OK or the first failure met (bad_fid names its frame).
typedef void (*hf_frame_fn)(void* ctx, uint32_t fid, uint32_t group, const uint8_t* id, size_t n);
int hf_frames(hf_store* s, const file_ref* fr, hf_frame_fn fn, void* ctx);

// After the check cut a group's chain short (a frame of it belonged to another chain): the group
// ends after its last slot that still lies whole in the frames left. 0 when it ended there already, 1
// when the end was moved (the slots past it are gone), or an error (a slot before the cut that does
// not hold the layout is damage the cut did not make, and is left as it is).
int hf_end_cut_group(hf_store* s, uint32_t gfid);

// ---- Holds: which lines may still reach a file's frames
// A deleted file's primary groups go back to the free chain only when no process can still name
// them. The image records, in one frame that every process sees (holds_fid, from byte hf::kHoldsAt),
// each line that looked a file up by name in its session (HOLD_LOOKUP) or took a handle to it
// (HOLD_HANDLE, which stays until the session ends). The record changes under the space latch.
// A line's holds go when its session ends, and when its next session starts (a process killed in
// its session keeps them until then). A hold or a deleted file that finds the record full folds the
// holds of the line that has most into one on every file, which goes with that line's session;
// only a record that cannot fold (no line has two) is marked lost: from then on no deleted file's
// frames are given back (when in doubt, frames are kept, never handed out twice).
// A file deleted while some line held it is recorded there too, until the session that lets go of
// its last hold (or the next boot) clears it and gives its primary groups back: so its frames are
// reached by the record meanwhile, and the check counts them reached.
namespace hf {
constexpr size_t kHoldsAt = 64;  // the image root record comes first in its frame
enum hold_kind { HOLD_LOOKUP = 1, HOLD_HANDLE = 2 };
}
int hf_hold(hf_store* s, uint32_t holds_fid, uint32_t base, uint16_t line, int kind);
int hf_hold_end(hf_store* s, uint32_t holds_fid, uint16_t line);
// 1 when some hold names base (the given line's own lookups aside), 0 when none does, or an error.
int hf_held(hf_store* s, uint32_t holds_fid, uint32_t base, uint16_t line);
// At the machine's boot, before any session can record a hold: drops every hold whose line live()
// does not answer for. With live null no session of this boot exists yet: every hold goes, the
// lost mark included, so deleted files give their frames back again; the deleted files' entries
// stay for the boot to give them back (hf_released).
int hf_holds_reset(hf_store* s, uint32_t holds_fid, bool (*live)(uint16_t line));
// DELETE-FILE, once the file's items are cleared and no name leads to it any more: gives the primary
// groups of fr back (HF_OK, *given true) unless some process may still reach them (hf_held), or the
// record lost a hold (HF_OK, *given false): the file is then recorded as deleted until its holders'
// sessions end (hf_released). A lookup that races with the deletion checks its
// name again after recording its hold (vr::open_named), so it never keeps a given-back file.
// With own_handles_go the deleting line's own handles do not keep the file when no other line holds
// it: they go from the record (*own_handle true when it had one), and the caller refuses the
// session's copies of the reference from then on (vm_give_back).
int hf_give_back(hf_store* s, uint32_t holds_fid, const file_ref* fr, uint16_t line, bool own_handles_go,
                 bool* given, bool* own_handle);
// The deleted files whose last hold went: hf_released gives (1) the one of lowest base FID above
// `after` that some line held when it was deleted and none holds now, its modulo word with
// fr_mod::UPDATES so that it can be cleared; 0 when there is none. Once it is cleared,
// hf_release_claim takes its entry out of the record (1; 0 when another process took it first or a
// hold came back) and tells the store its groups as unnamed (hf_store_ops.unnamed) before the space
// latch goes; the caller then gives them back (hf_space_give_run).
int hf_released(hf_store* s, uint32_t holds_fid, uint32_t after, file_ref* out);
int hf_release_claim(hf_store* s, uint32_t holds_fid, const file_ref* fr);
// Calls fn for every deleted file the record keeps (the check counts their frames reached).
int hf_holds_deleted(hf_store* s, uint32_t holds_fid, void (*fn)(void* ctx, const file_ref* fr), void* ctx);
