// The holds record of the hashed files (hfile.h, "Holds"): which lines may still reach a file's
// frames, so that a deleted file's primary groups are given back only when nothing names them.
//
// The record sits in the holds frame from hf::kHoldsAt: a header (magic, entry count, lost flag)
// and entries of (base FID, line, kind). A frame that never held the record reads as empty. Every
// change runs under the space latch. A process killed in the middle of a change leaves a record
// with an entry twice at worst, never one dropped: an entry is written before the count that makes
// it live, and removal copies the entries kept downwards in order before the count shrinks.
#include <cstring>
#include "image/hfile.h"

namespace {

constexpr char kMagic[4] = {'H', 'O', 'L', 'D'};

#pragma pack(push, 1)
struct holds_head {
    char magic[4];
    uint16_t count;
    uint8_t lost;
    uint8_t reserved;
};
struct hold_entry {
    uint32_t base;
    uint16_t line;
    uint16_t kind;
};
#pragma pack(pop)

constexpr size_t kEntriesAt = hf::kHoldsAt + sizeof(holds_head);
constexpr size_t kCapacity = (size_t(q4::kFrameData) - kEntriesAt) / sizeof(hold_entry);

int latch(hf_store* s) { return s->ops->lock ? s->ops->lock(s, s->space_fid, hf::SPACE) : 0; }
void unlatch(hf_store* s) {
    if (s->ops->unlock) s->ops->unlock(s, s->space_fid, hf::SPACE);
}

holds_head head_of(const frame* f) {
    holds_head h;
    std::memcpy(&h, f->data + hf::kHoldsAt, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.count > kCapacity) h = holds_head{{}, 0, 0, 0};
    return h;
}
void put_head(frame* f, holds_head h) {
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    std::memcpy(f->data + hf::kHoldsAt, &h, sizeof h);
}
hold_entry entry(const frame* f, size_t i) {
    hold_entry e;
    std::memcpy(&e, f->data + kEntriesAt + i * sizeof e, sizeof e);
    return e;
}
void put_entry(frame* f, size_t i, hold_entry e) { std::memcpy(f->data + kEntriesAt + i * sizeof e, &e, sizeof e); }

// Runs fn over the record, frame taken for `access`, under the space latch.
template <class F>
int with_record(hf_store* s, uint32_t holds_fid, int access, F fn) {
    int rc = latch(s);
    if (rc) return HF_LOCKED;
    frame* f = s->ops->get(s, holds_fid, access);
    if (!f) {
        s->bad_fid = holds_fid;
        rc = HF_IO;
    } else {
        rc = fn(f);
        s->ops->put(s, holds_fid, f, access);
    }
    unlatch(s);
    return rc;
}

// Whether some entry other than line's own lookups names base; a lost hold counts as one.
bool named(const frame* f, uint32_t base, uint16_t line) {
    const holds_head h = head_of(f);
    if (h.lost) return true;
    for (size_t i = 0; i < h.count; i++) {
        const hold_entry e = entry(f, i);
        if (e.base == base && !(e.line == line && e.kind == hf::HOLD_LOOKUP)) return true;
    }
    return false;
}

// Drops the entries for which drop(e) holds.
template <class P>
void remove_if(frame* f, P drop) {
    holds_head h = head_of(f);
    size_t kept = 0;
    for (size_t i = 0; i < h.count; i++) {
        const hold_entry e = entry(f, i);
        if (drop(e)) continue;
        if (kept != i) put_entry(f, kept, e);
        kept++;
    }
    h.count = uint16_t(kept);
    put_head(f, h);
}

}  // namespace

int hf_hold(hf_store* s, uint32_t holds_fid, uint32_t base, uint16_t line, int kind) {
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        holds_head h = head_of(f);
        for (size_t i = 0; i < h.count; i++) {
            hold_entry e = entry(f, i);
            if (e.base != base || e.line != line) continue;
            if (e.kind < kind) put_entry(f, i, hold_entry{base, line, uint16_t(kind)});
            return HF_OK;
        }
        if (h.count >= kCapacity) {
            h.lost = 1;
        } else {
            put_entry(f, h.count, hold_entry{base, line, uint16_t(kind)});
            h.count++;
        }
        put_head(f, h);
        return HF_OK;
    });
}

int hf_hold_end(hf_store* s, uint32_t holds_fid, uint16_t line) {
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        remove_if(f, [line](const hold_entry& e) { return e.line == line; });
        return HF_OK;
    });
}

int hf_held(hf_store* s, uint32_t holds_fid, uint32_t base, uint16_t line) {
    return with_record(s, holds_fid, hf::READ, [&](frame* f) { return named(f, base, line) ? 1 : 0; });
}

int hf_holds_reset(hf_store* s, uint32_t holds_fid, bool (*live)(uint16_t line)) {
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        remove_if(f, [live](const hold_entry& e) { return !live || !live(e.line); });
        // The mark goes last: a process killed before it leaves the record marked, which keeps frames.
        if (!live) {
            holds_head h = head_of(f);
            h.lost = 0;
            put_head(f, h);
        }
        return HF_OK;
    });
}

int hf_give_back(hf_store* s, uint32_t holds_fid, const file_ref* fr, uint16_t line, bool* given) {
    *given = false;
    const uint32_t base = uint32_t(fr->base), modulo = fr->mod & fr_mod::MODULO;
    int rc = hf_held(s, holds_fid, base, line);
    if (rc < 0) return rc;
    if (rc == 1) return HF_OK;
    // A hold recorded after the check comes from a lookup that finds the name gone and gives the file
    // up: nothing can reach the frames any more.
    with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        remove_if(f, [&](const hold_entry& e) { return e.base == base && e.line == line; });
        return HF_OK;
    });
    rc = hf_space_give_run(s, base, modulo);
    *given = rc == HF_OK;
    return rc;
}
