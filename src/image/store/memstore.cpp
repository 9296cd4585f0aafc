// The in-memory frame store (see memstore.h).
#include "image/store/memstore.h"
#include <cstdlib>

namespace {

frame* mem_get(hf_store* s, uint32_t fid, int) {
    hf_mem* m = static_cast<hf_mem*>(s->impl);
    frame* f = hf_mem_frame(m, fid);
    if (f) m->gets++;
    return f;
}

void mem_put(hf_store* s, uint32_t, frame*, int access) {
    // Any access but READ counts, a CLEAR too, and this count is what mem_version answers from.
    if (access != hf::READ) static_cast<hf_mem*>(s->impl)->puts_written++;
}

// Any frame written anywhere in the store counts as a change of every group.
uint64_t mem_version(hf_store* s, uint32_t) { return static_cast<hf_mem*>(s->impl)->puts_written + 1; }

// The four null slots are lock, unlock, in_flight and unnamed: one process needs none of them.
const hf_store_ops kMemOps = {mem_get, mem_put, nullptr, nullptr, nullptr, nullptr, mem_version};

}  // namespace

int hf_mem_open(hf_mem* m, uint32_t lo, uint32_t hi, uint32_t space_fid) {
    *m = hf_mem{};
    if (hi < lo) return -1;
    // Both ends are included: lo 1 and hi 10 make 10 frames. Widening before the + 1 keeps a full
    // 32-bit range from wrapping to 0.
    m->frames = static_cast<frame*>(std::calloc(size_t(hi - lo) + 1, sizeof(frame)));
    if (!m->frames) return -1;
    // The store points back at m, so m must stay at this address while the store is used.
    m->s = hf_store{&kMemOps, lo, hi, space_fid, 0, m};
    return 0;
}

void hf_mem_close(hf_mem* m) {
    std::free(m->frames);
    m->frames = nullptr;
    std::free(m->s.owed);
    m->s.owed = nullptr;
    m->s.owed_n = m->s.owed_cap = 0;
}

frame* hf_mem_frame(hf_mem* m, uint32_t fid) {
    // After a close or a failed open frames is null, so every fid gets null.
    if (!m->frames || fid < m->s.lo_fid || fid > m->s.hi_fid) return nullptr;
    return &m->frames[fid - m->s.lo_fid];
}
