// The holds record of the hashed files (hfile.h, "Holds"): which lines may still reach a file's
// frames, so that a deleted file's primary groups are given back only when nothing names them.
//
// The record sits in the holds frame from hf::kHoldsAt: a header (magic, entry count, lost flag)
// and entries of (base FID, line, kind). A deleted file that some line still held when it was
// deleted has an entry of its own until its groups go back: its line and kind words read as one
// 32-bit word, the file's modulo with kDeletedTag set (a hold's kind never sets that bit), so the
// record keeps its layout. A record that is full folds the entries of the line that has most into
// one that holds every file for that line (base kAnyFile, FID 0 being no file's): so a hold or a
// deleted file always finds room while lines are fewer than the entries, and the folded holds go
// with that line's session as its own would. A frame that never held the record reads as empty. Every
// change runs under the space latch. A process killed in the middle of a change leaves a record
// with an entry twice at worst, never one dropped: an entry is written before the count that makes
// it live, and removal copies the entries kept downwards in order before the count shrinks.
#include <cstring>
#include <unordered_map>
#include "image/store/hfile.h"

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

static_assert(sizeof(hold_entry) == 8);

constexpr uint16_t kDeletedTag = 0x8000;  // in kind: the entry is a deleted file's, not a hold
bool deleted(const hold_entry& e) { return (e.kind & kDeletedTag) != 0; }
uint32_t deleted_modulo(const hold_entry& e) { return uint32_t(e.line) | uint32_t(e.kind & 0xFF) << 16; }
hold_entry deleted_entry(uint32_t base, uint32_t modulo) {
    return hold_entry{base, uint16_t(modulo & 0xFFFF), uint16_t(kDeletedTag | ((modulo >> 16) & 0xFF))};
}

// The base of an entry that holds every file for its line (FID 0 is no file's base).
constexpr uint32_t kAnyFile = 0;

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

// Whether hold entry e is one on base (or on every file).
bool holds_base(const hold_entry& e, uint32_t base) { return !deleted(e) && (e.base == base || e.base == kAnyFile); }

// Whether some entry other than line's own lookups names base; a lost hold counts as one.
bool named(const frame* f, uint32_t base, uint16_t line) {
    const holds_head h = head_of(f);
    if (h.lost) return true;
    for (size_t i = 0; i < h.count; i++) {
        const hold_entry e = entry(f, i);
        if (holds_base(e, base) && !(e.line == line && e.kind == hf::HOLD_LOOKUP)) return true;
    }
    return false;
}

// Whether some entry of a line other than line names base; a lost hold counts as one.
bool named_by_others(const frame* f, uint32_t base, uint16_t line) {
    const holds_head h = head_of(f);
    if (h.lost) return true;
    for (size_t i = 0; i < h.count; i++) {
        const hold_entry e = entry(f, i);
        if (holds_base(e, base) && e.line != line) return true;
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

// Room for one entry more in a full record: the holds of the line that has most (two at least) are
// folded into one on every file. False when no line has two (the caller then marks the record lost).
// The fold's first store makes one of the line's entries the one on every file, so a process killed
// in the middle leaves the line holding at least what it held.
bool fold_for_room(frame* f) {
    const holds_head h = head_of(f);
    if (h.count < kCapacity) return true;
    std::unordered_map<uint16_t, size_t> per_line;
    for (size_t i = 0; i < h.count; i++)
        if (!deleted(entry(f, i))) ++per_line[entry(f, i).line];
    uint16_t most = 0;
    size_t n = 1;
    for (const auto& [line, count] : per_line)
        if (count > n) most = line, n = count;
    if (n < 2) return false;
    size_t first = 0;
    while (deleted(entry(f, first)) || entry(f, first).line != most) ++first;
    put_entry(f, first, hold_entry{kAnyFile, most, uint16_t(hf::HOLD_HANDLE)});
    remove_if(f, [most](const hold_entry& e) { return e.line == most && !deleted(e) && e.base != kAnyFile; });
    return true;
}

// One entry added at the end of the record, room made by folding when it is full; a record that
// has none marks itself lost.
void append(frame* f, hold_entry e) {
    const bool room = fold_for_room(f);
    holds_head h = head_of(f);
    if (room) put_entry(f, h.count++, e);
    else h.lost = 1;
    put_head(f, h);
}

}  // namespace

int hf_hold(hf_store* s, uint32_t holds_fid, uint32_t base, uint16_t line, int kind) {
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        const holds_head h = head_of(f);
        for (size_t i = 0; i < h.count; i++) {
            const hold_entry e = entry(f, i);
            if (e.line != line || !holds_base(e, base)) continue;
            if (e.base == kAnyFile) return HF_OK;   // the line holds every file already
            if (e.kind < kind) put_entry(f, i, hold_entry{base, line, uint16_t(kind)});
            return HF_OK;
        }
        append(f, hold_entry{base, line, uint16_t(kind)});
        return HF_OK;
    });
}

int hf_hold_end(hf_store* s, uint32_t holds_fid, uint16_t line) {
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        remove_if(f, [line](const hold_entry& e) { return e.line == line && !deleted(e); });
        return HF_OK;
    });
}

int hf_held(hf_store* s, uint32_t holds_fid, uint32_t base, uint16_t line) {
    return with_record(s, holds_fid, hf::READ, [&](frame* f) { return named(f, base, line) ? 1 : 0; });
}

int hf_holds_reset(hf_store* s, uint32_t holds_fid, bool (*live)(uint16_t line)) {
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        remove_if(f, [live](const hold_entry& e) { return !deleted(e) && (!live || !live(e.line)); });
        // The mark goes last: a process killed before it leaves the record marked, which keeps frames.
        if (!live) {
            holds_head h = head_of(f);
            h.lost = 0;
            put_head(f, h);
        }
        return HF_OK;
    });
}

int hf_give_back(hf_store* s, uint32_t holds_fid, const file_ref* fr, uint16_t line, bool own_handles_go,
                 bool* given, bool* own_handle) {
    *given = false;
    if (own_handle) *own_handle = false;
    const uint32_t base = uint32_t(fr->base), modulo = fr->mod & fr_mod::MODULO;
    bool held = false;
    // The check and the entry that waits for the holders are one change of the record: a holder's
    // session that ends meanwhile finds the entry, or its holds are gone before the check.
    int rc = with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        // The deleting session's own lookups go: it names the file no more. A hold recorded after
        // this comes from a lookup that finds the name gone and gives the file up. Its handles go
        // too when it refuses them from now on (own_handles_go) and no other line holds the file.
        const bool others = named_by_others(f, base, line);
        remove_if(f, [&](const hold_entry& e) {
            if (e.base != base || e.line != line || deleted(e)) return false;
            if (e.kind == hf::HOLD_LOOKUP) return true;
            if (!own_handles_go || others) return false;
            if (own_handle) *own_handle = true;
            return true;
        });
        held = named(f, base, line);
        if (!held) return HF_OK;
        const holds_head h = head_of(f);
        for (size_t i = 0; i < h.count; i++)
            if (deleted(entry(f, i)) && entry(f, i).base == base) return HF_OK;
        append(f, deleted_entry(base, modulo));
        return HF_OK;
    });
    if (rc != HF_OK || held) return rc;
    rc = hf_space_give_run(s, base, modulo);
    *given = rc == HF_OK;
    return rc;
}

int hf_released(hf_store* s, uint32_t holds_fid, uint32_t after, file_ref* out) {
    return with_record(s, holds_fid, hf::READ, [&](frame* f) {
        const holds_head h = head_of(f);
        bool found = false;
        for (size_t i = 0; i < h.count; i++) {
            const hold_entry e = entry(f, i);
            if (!deleted(e) || e.base <= after || (found && e.base >= uint32_t(out->base))) continue;
            if (named(f, e.base, 0)) continue;
            *out = file_ref{0, deleted_modulo(e) | fr_mod::UPDATES, int32_t(e.base)};
            found = true;
        }
        return found ? 1 : 0;
    });
}

int hf_release_claim(hf_store* s, uint32_t holds_fid, const file_ref* fr) {
    const uint32_t base = uint32_t(fr->base), modulo = fr->mod & fr_mod::MODULO;
    return with_record(s, holds_fid, hf::WRITE, [&](frame* f) {
        const holds_head h = head_of(f);
        bool mine = false;
        for (size_t i = 0; i < h.count && !mine; i++) {
            const hold_entry e = entry(f, i);
            mine = deleted(e) && e.base == base && deleted_modulo(e) == modulo;
        }
        if (!mine || named(f, base, 0)) return 0;
        remove_if(f, [&](const hold_entry& e) { return deleted(e) && e.base == base; });
        // Told before the latch goes: the update that removes the entry lists the groups in flight.
        if (s->ops->unnamed) s->ops->unnamed(s, base, modulo);
        return 1;
    });
}

int hf_holds_deleted(hf_store* s, uint32_t holds_fid, void (*fn)(void* ctx, const file_ref* fr), void* ctx) {
    return with_record(s, holds_fid, hf::READ, [&](frame* f) {
        const holds_head h = head_of(f);
        for (size_t i = 0; i < h.count; i++) {
            const hold_entry e = entry(f, i);
            if (!deleted(e)) continue;
            const file_ref fr{0, deleted_modulo(e) | fr_mod::UPDATES, int32_t(e.base)};
            fn(ctx, &fr);
        }
        return HF_OK;
    });
}
