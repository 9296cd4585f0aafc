// The lock statements: the numbered execution locks (LOCK n with and without ELSE, UNLOCK n, UNLOCK),
// RELEASE of one item lock or of all, and FILELOCK (with a LOCKED result or waiting) and FILEUNLOCK.
// The locks live in the monitor; each handler calls one run-time routine and stores the result
// where the form has one: LOCK's 0 when another process holds the lock (the ELSE outcome), and
// FILELOCK's 1 when the monitor refused the file (the LOCKED outcome).
#include "opcodes/fileio_ops.h"
#include "runtime/files.h"

namespace {

using namespace sop;
using namespace fileops;

template <uint64_t F>
void lock_stmt(interp_ctx_t* c) {
    _P_lock(gate::LOCK, I32_<F, 1>(c));
    next<F>(c);
}

template <uint64_t F>
void lock_else_stmt(interp_ctx_t* c) {
    int n = I32_<F, 1>(c);
    put_int<F>(c, _P_lock(gate::LOCK_ELSE, n));
    next<F>(c);
}

template <uint64_t F>
void unlock_stmt(interp_ctx_t* c) {
    _P_unlock(I32_<F, 1>(c));
    next<F>(c);
}

template <uint64_t F>
void unlock_all_stmt(interp_ctx_t* c) {
    _P_unlock_all();
    next<F>(c);
}

template <uint64_t F>
void release_stmt(interp_ctx_t* c) {
    descr_t* fv = D_<F, 1>(c);
    sdata_t* id = S_<F, 2>(c);
    file_ref* fr = file_of(fv);
    if (fr) _P_release(fr, id);
    else sd_release(id);
    next<F>(c);
}

template <uint64_t F>
void release_all_stmt(interp_ctx_t* c) {
    _P_release_all();
    next<F>(c);
}

// FILELOCK with a LOCKED result (ID) or the form that waits (nD).
template <uint64_t F>
void filelock_stmt(interp_ctx_t* c) {
    constexpr bool with_result = letter(F, 0) != 'n';
    file_ref* fr = file_of(D_<F, 1>(c));
    int refused = fr ? _P_filelock(fr, with_result ? 1 : 0) : 0;
    if constexpr (with_result) put_int<F>(c, refused);
    next<F>(c);
}

template <uint64_t F>
void fileunlock_stmt(interp_ctx_t* c) {
    file_ref* fr = file_of(D_<F, 1>(c));
    if (fr) _P_fileunlock(fr);
    next<F>(c);
}

}  // namespace

#define Q4_OP_a1_lock_num(h, f) Q4_OP_DEFINE(h, f, lock_stmt)
#define Q4_OP_a2_lock_else(h, f) Q4_OP_DEFINE(h, f, lock_else_stmt)
#define Q4_OP_a6_unlock(h, f) Q4_OP_DEFINE(h, f, unlock_stmt)
#define Q4_OP_a4_unlock_all(h, f) Q4_OP_DEFINE(h, f, unlock_all_stmt)
#define Q4_OP_aa_release(h, f) Q4_OP_DEFINE(h, f, release_stmt)
#define Q4_OP_8b_release_all(h, f) Q4_OP_DEFINE(h, f, release_all_stmt)
#define Q4_OP_c756_filelk(h, f) Q4_OP_DEFINE(h, f, filelock_stmt)
#define Q4_OP_c757_fileunlk(h, f) Q4_OP_DEFINE(h, f, fileunlock_stmt)
#include "slots_opcodes.h"
