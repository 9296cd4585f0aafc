// Secondary indexes of the image's hashed files: what the SQL catalog program, the routines ROOT and
// KEY and the machine's frame store ask of them (index.cpp says how they are kept). Image-internal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "image/store/hfile.h"
#include "q4/file_ref.h"

// The upkeep the hashed-file layer calls on every change of a file of the booted machine's store.
const hf_index_ops* vm_index_ops();

namespace vr {

enum index_rc {
    IX_OK = 0,
    IX_FULL = -1,    // the machine's index table has no room left
    IX_BUSY = -2,    // the file kept changing while the index was built
    IX_FAILED = -3,  // the index could not be read or written (the layer's result is lost)
};

// The highest attribute an index may cover (0: the item id).
constexpr int kIndexMaxAttr = 9999;

// What a look-up answers when the index cannot serve it; ROOT and KEY hand these to the program.
enum index_seek_rc {
    IX_NO_INDEX = -19,   // the root names no index (one dropped since among them)
    IX_UNUSABLE = -21,   // the index cannot answer now (broken, being built or being changed)
};
// The root of the index of attribute attr of data in store s (its table entry and generation, as a
// seek takes it), or IX_NO_INDEX.
int32_t index_root(hf_store* s, const file_ref* data, uint32_t attr);
// The first key at or after key in the index behind root, into *found, and its ids (up to most): 1,
// 0 when there is none, or IX_NO_INDEX / IX_UNUSABLE. Reads without the table's lock unless a writer
// keeps changing the index meanwhile.
int index_seek(hf_store* s, int32_t root, const std::string& key, size_t most, std::string* found,
               std::vector<std::string>* ids);

// The calls below work on the store s their caller gives (the routines pass the machine's, vr::store();
// null answers a failure).
// The index of attribute attr (0: the item id) of the file data, kept as an item of its dictionary
// dict: made and built from the file's items (IX_OK when it already exists). Once this answers
// IX_OK every change of the file keeps the index right.
int index_add(hf_store* s, const file_ref* data, const file_ref* dict, int attr);
// Forgets the index of attribute attr of data (nothing when it has none) and deletes its item.
void index_remove(hf_store* s, const file_ref* data, const file_ref* dict, int attr);
// The ids of every item of fr (group locks held elsewhere waited for); the layer's result.
int file_ids(hf_store* s, const file_ref* fr, std::vector<std::string>* ids);

// The session ends: the index table's frame, kept resident while the session writes, is let go.
void index_session_end(hf_store* s);

// Forgets every index of data (before the file itself goes).
void index_remove_all(hf_store* s, const file_ref* data);

// Each frame of every index tree of store s, once, to visit(ctx, fid): the check of the machine's
// files counts them reached, since no file names them. Reads only; a node that does not hold
// together ends its branch.
void index_frames(hf_store* s, void (*visit)(void* ctx, uint32_t fid), void* ctx);

// What the check's repair after a damaged journal doubts: the data files whose groups it emptied
// (an index of theirs may name items that are gone) and the frames whose bytes may be any lost
// pass's (a tree node or the table among them may miss or name anything).
struct index_doubt {
    bool (*emptied)(void* ctx, uint32_t data_base);
    bool (*untrusted)(void* ctx, uint32_t fid);
    void (*found)(void* ctx, const file_ref* data, uint32_t attr);   // told of each index in doubt
    void* ctx;
};
// Every index in use that d doubts is told to found and, with repair, marked broken, so that no
// query reads it (the SQL engine reads the file instead) until it is made again.
void index_break_doubtful(hf_store* s, const index_doubt* d, bool repair);

}  // namespace vr
