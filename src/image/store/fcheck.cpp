// The check of a machine's files (fcheck.h). Tool code run on a store no other process uses: it keeps
// its tables in std containers.
#include "image/store/fcheck.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "image/store/dptr.h"
#include "image/store/index.h"
#include "q4/hwswap.h"
#include "q4/sdata.h"
#include "q4/sdata.h"
#include "q4/image_root.h"
#include "q4/ovf_space.h"

namespace {

constexpr int kDictDepth = 2;   // the system dictionary, master dictionaries, files' dictionaries
constexpr int kRegistry = -1;   // the registry of the machine's files
constexpr int kRegistered = 9;  // a file found in the registry only: its items are not followed
constexpr int kCutShort = 10;   // such a file that a killed making or deletion had in flight

struct file_seen {
    file_ref fr;
    std::string name;
    int depth;      // 0 the system dictionary; its D-pointers one deeper
};

// Where the walk stands in a chain: the group's own chain (no id) or an indirect item's.
struct chain_at {
    size_t file = SIZE_MAX;
    uint32_t group = 0;
    bool item = false;
    std::string id;
    uint32_t last = 0;   // the chain's frame before this one, 0 at its head
    bool cut = false;    // the chain met a frame another chain reaches: it ends before it
};

// A chain to cut: frame `before` stops linking to `fid`, which another chain reaches first.
struct cut_at {
    uint32_t before, fid;
    size_t file;
    uint32_t group;
    bool item;
    std::string id;
};

struct check {
    hf_store* s;
    fcheck_say say;
    void* ctx;
    int findings = 0;
    std::vector<file_seen> files;
    std::vector<int32_t> owner;    // per FID: file index + 1, kFree on the free chain, 0 none
    size_t current = 0;            // the file being walked
    chain_at at;
    std::vector<cut_at> cuts;
    const fcheck_flight* flight = nullptr;
    uint32_t flight_lost = 0;      // frames in flight that nothing reaches
    const fcheck_untrusted* untrusted = nullptr;
    bool repair = false;
    std::vector<uint32_t> doubtful;   // groups of the file being walked that meet untrusted frames
    std::vector<uint32_t> emptied;    // base FIDs of the files that had such groups
};

bool in_flight(const check* c, uint32_t fid) {
    if (!c->flight) return false;
    if (c->flight->unknown) return true;
    for (uint32_t r = 0; r < c->flight->nruns; ++r)
        if (fid - c->flight->runs[2 * r] < c->flight->runs[2 * r + 1]) return true;
    return false;
}

constexpr int32_t kFree = -1;
constexpr int32_t kReleased = -2;   // a frame of a file the repair dropped: given back as in flight

__attribute__((format(printf, 2, 3))) void finding(check* c, const char* fmt, ...) {
    char line[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ++c->findings;
    c->say(c->ctx, line);
}

std::string shown_id(const uint8_t* id, size_t n) {
    std::string t;
    for (size_t i = 0; i < n && i < 40; ++i) t += (id[i] >= 0x20 && id[i] < 0x7F) ? char(id[i]) : '.';
    return t;
}

// Frames come in chain order: a call that names the same file, group and item as the one before
// continues its chain.
void follow(check* c, uint32_t group, const uint8_t* id, size_t n) {
    chain_at& a = c->at;
    const bool same = a.file == c->current && a.group == group && a.item == (id != nullptr) &&
                      (!id || a.id.compare(0, std::string::npos, reinterpret_cast<const char*>(id), n) == 0);
    if (same) return;
    a = chain_at{};
    a.file = c->current;
    a.group = group;
    a.item = id != nullptr;
    if (id) a.id.assign(reinterpret_cast<const char*>(id), n);
}

void claim(void* v, uint32_t fid, uint32_t group, const uint8_t* id, size_t n) {
    check* c = static_cast<check*>(v);
    follow(c, group, id, n);
    if (fid >= c->owner.size() || c->at.cut) return;   // past a cut nothing is reached any more
    const uint32_t before = c->at.last;
    c->at.last = fid;
    const int32_t was = c->owner[fid];
    const std::string& name = c->files[c->current].name;
    if (was == 0) {
        c->owner[fid] = int32_t(c->current + 1);
        return;
    }
    const std::string other = was > 0 ? c->files[size_t(was - 1)].name : std::string("?");
    if (id)
        finding(c, "frame %u of file %s (group %u, item %s) is reached twice (also by %s)", fid, name.c_str(), group,
                shown_id(id, n).c_str(), other.c_str());
    else
        finding(c, "frame %u of file %s (group %u) is reached twice (also by %s)", fid, name.c_str(), group,
                other.c_str());
    // The chain that met the frame second ends before it; a chain's head has no link to cut.
    if (before) {
        c->at.cut = true;
        c->cuts.push_back(cut_at{before, fid, c->current, group, id != nullptr, c->at.id});
    }
}

bool known(const check* c, const file_ref& fr) {
    for (const file_seen& f : c->files)
        if (f.fr.base == fr.base) return true;
    return false;
}

int collect_id(void* v, const uint8_t* id, size_t n) {
    static_cast<std::vector<std::string>*>(v)->emplace_back(reinterpret_cast<const char*>(id), n);
    return 0;
}

// The D-pointers of a dictionary: the files it names, one level deeper.
void follow_dptrs(check* c, size_t k) {
    const file_seen f = c->files[k];
    std::vector<std::string> ids;
    hf_walk(c->s, &f.fr, collect_id, &ids);
    for (const std::string& id : ids) {
        hf_text t{};
        const int rc = hf_read(c->s, &f.fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(), &t);
        file_ref fr;
        if (rc == HF_OK && dptr_parse(t.p, t.n, &fr) == 0 && !known(c, fr))
            c->files.push_back({fr, f.depth == 0 ? id : f.name + "/" + id, f.depth + 1});
        hf_text_free(&t);
    }
}

uint32_t hex_word(const uint8_t* p, size_t n, bool* ok) {
    uint32_t v = 0;
    *ok = n == 8;
    for (size_t i = 0; i < n && *ok; ++i) {
        const uint8_t ch = p[i];
        const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) *ok = false;
        v = v << 4 | uint32_t(d < 0 ? 0 : d);
    }
    return v;
}

// A registered file no name reaches whose primary groups the last pass lists in flight: the
// process that was making it (before its name) or deleting it (after its name went) was killed,
// and no process of the stopped machine may name it any more. The repair takes its entry out of
// the registry (id, in reg) and its frames go back with the free chain (release_cut_short); the
// check alone says so, as for other frames in flight, and counts its frames reached meanwhile.
void cut_short(check* c, const file_ref& reg, const std::string& id, const file_seen& f) {
    c->files.push_back(f);
    const uint32_t mod = f.fr.mod & fr_mod::MODULO;
    const bool dropped =
        c->repair && hf_delete(c->s, &reg, reinterpret_cast<const uint8_t*>(id.data()), id.size()) == HF_OK;
    char line[240];
    std::snprintf(line, sizeof line,
                  "%s (modulo %u), registered with no name, its groups in flight for a making or deletion cut "
                  "short, %s",
                  f.name.c_str(), mod,
                  dropped ? "is dropped: its frames go back to the free chain" : "goes back at the next start");
    c->say(c->ctx, line);
    if (c->repair && !dropped) finding(c, "%s could not be taken out of the registry", f.name.c_str());
}

// The registry of the machine's files: each entry names a file by its base FID (the id) and its
// modulo word (the text's first eight digits).
void follow_registry(check* c, size_t k) {
    const file_seen f = c->files[k];
    std::vector<std::string> ids;
    hf_walk(c->s, &f.fr, collect_id, &ids);
    for (const std::string& id : ids) {
        bool ok = false;
        const uint32_t base = hex_word(reinterpret_cast<const uint8_t*>(id.data()), id.size(), &ok);
        hf_text t{};
        if (!ok || hf_read(c->s, &f.fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(), &t) != HF_OK) continue;
        const uint32_t mod = t.n >= 8 ? hex_word(t.p, 8, &ok) : (ok = false, 0u);
        hf_text_free(&t);
        const file_ref fr{0, mod, int32_t(base)};
        if (!ok || !(mod & fr_mod::MODULO) || known(c, fr)) continue;
        // Walked after every name was followed: a file the registry alone reaches is one that a
        // making or a deletion cut short left behind. Its frames count as reached (they are the
        // file's), and it is named, so that such a leak is seen.
        const std::string name = "file at frame " + std::to_string(base);
        if (in_flight(c, base)) {
            cut_short(c, f.fr, id, file_seen{fr, name, kCutShort});
            continue;
        }
        c->files.push_back({fr, name, kRegistered});
        finding(c, "%s (modulo %u) is registered but no name reaches it", name.c_str(), mod & fr_mod::MODULO);
    }
}

// After the walk: the frames of the files the repair dropped (cut_short) are reached by nothing.
void release_cut_short(check* c) {
    for (int32_t& o : c->owner)
        if (o > 0 && c->files[size_t(o - 1)].depth == kCutShort) o = kReleased;
}

bool untrusted(const check* c, uint32_t fid) {
    const fcheck_untrusted* u = c->untrusted;
    return u && std::binary_search(u->fids, u->fids + u->n, fid);
}

void note_doubtful(void* v, uint32_t fid, uint32_t group, const uint8_t*, size_t) {
    check* c = static_cast<check*>(v);
    if (untrusted(c, fid) && (c->doubtful.empty() || c->doubtful.back() != group)) c->doubtful.push_back(group);
}

// Every group of the file that meets an untrusted frame: its items are named, and the repair
// empties the group (its primary frame made an empty group; the frames of its chains then reach
// nothing and go back with the free chain), so no torn or foreign text is ever read from it.
void drop_doubtful(check* c) {
    const file_seen f = c->files[c->current];
    c->doubtful.clear();
    hf_frames(c->s, &f.fr, note_doubtful, c);
    if (!c->doubtful.empty()) c->emptied.push_back(uint32_t(f.fr.base));
    for (const uint32_t g : c->doubtful) {
        const uint32_t gfid = uint32_t(f.fr.base) + g;
        std::vector<std::string> ids;
        hf_walk_group(c->s, gfid, collect_id, &ids);
        const char* done = c->repair ? "removed" : "the repair removes it";
        for (const std::string& id : ids)
            finding(c, "item %s of file %s (group %u) lies in frames the damaged journal leaves untrusted: %s",
                    shown_id(reinterpret_cast<const uint8_t*>(id.data()), id.size()).c_str(), f.name.c_str(), g, done);
        if (ids.empty())
            finding(c, "group %u of file %s lies in frames the damaged journal leaves untrusted: %s", g,
                    f.name.c_str(), c->repair ? "emptied" : "the repair empties it");
        if (!c->repair) continue;
        frame* fr = c->s->ops->get(c->s, gfid, hf::WRITE);
        if (!fr) continue;
        std::memset(fr, 0, sizeof *fr);
        fr->data[0] = mk::SM;
        c->s->ops->put(c->s, gfid, fr, hf::WRITE);
    }
}

std::string file_name(const check* c, uint32_t base) {
    for (const file_seen& f : c->files)
        if (uint32_t(f.fr.base) == base) return f.name;
    return "at frame " + std::to_string(base);
}

// An index of a file whose items the repair removes, or whose tree meets an untrusted frame, could
// miss items or name removed ones: the repair marks it broken, and queries read the file instead.
void break_doubtful_indexes(check* c) {
    vr::index_doubt d{
        [](void* v, uint32_t base) {
            const std::vector<uint32_t>& e = static_cast<check*>(v)->emptied;
            return std::find(e.begin(), e.end(), base) != e.end();
        },
        [](void* v, uint32_t fid) { return untrusted(static_cast<check*>(v), fid); },
        [](void* v, const file_ref* data, uint32_t attr) {
            check* k = static_cast<check*>(v);
            finding(k, "the index of attribute %u of file %s meets what the damaged journal leaves untrusted: %s", attr,
                    file_name(k, uint32_t(data->base)).c_str(),
                    k->repair ? "marked broken (queries read the file)" : "the repair marks it broken");
        },
        c};
    vr::index_break_doubtful(c->s, &d, c->repair);
}

// Walks the files from `from` on, and those their D-pointers name; the registry's index in *registry.
void walk_from(check* c, size_t from, size_t* registry) {
    for (c->current = from; c->current < c->files.size(); ++c->current) {
        const file_seen f = c->files[c->current];
        if (c->untrusted && c->untrusted->n) drop_doubtful(c);
        const int rc = hf_frames(c->s, &f.fr, claim, c);
        if (rc != HF_OK)
            finding(c, "file %s does not hold the layout (error %d at frame %u)", f.name.c_str(), rc, c->s->bad_fid);
        else if (f.depth == kRegistry)
            *registry = c->current;
        else if (f.depth >= 0 && f.depth <= kDictDepth)
            follow_dptrs(c, c->current);
    }
}

void walk_files(check* c) {
    size_t registry = SIZE_MAX;
    walk_from(c, 0, &registry);
    // The registry last: every file a name reaches is known by then.
    const size_t named = c->files.size();
    if (registry != SIZE_MAX) follow_registry(c, registry);
    walk_from(c, named, &registry);
    if (c->untrusted && c->untrusted->n) break_doubtful_indexes(c);
    // The indexes' trees take their frames from the space too, named by the index table alone.
    c->files.push_back({file_ref{}, "index trees", kRegistered});
    c->current = c->files.size() - 1;
    // Their frames are not linked through the trailer: a frame reached twice there is reported only.
    vr::index_frames(c->s, [](void* v, uint32_t fid) {
        static_cast<check*>(v)->at.cut = false;
        static_cast<check*>(v)->at.last = 0;
        claim(v, fid, 0, nullptr, 0);
    }, c);
}

bool read_space(check* c, ovf_space* sp) {
    frame* f = c->s->ops->get(c->s, c->s->space_fid, hf::READ);
    if (!f) return false;
    std::memcpy(sp, f->data, sizeof *sp);
    c->s->ops->put(c->s, c->s->space_fid, f, hf::READ);
    return std::memcmp(sp->magic, q4::kOvfSpaceMagic, 4) == 0;
}

// The free chain: every frame in the used space, marked free, reached by no file, once. The chain
// is the record's count of frames from its head: the last one's link is not followed.
void walk_free(check* c, const ovf_space& sp) {
    const uint32_t first = q4::get_hw(&sp.first), used = q4::get_hw(&sp.next_unused);
    const uint32_t counted = q4::get_hw(&sp.free_count);
    uint32_t n = 0;
    for (uint32_t fid = q4::get_hw(&sp.free_head); fid && n < counted;) {
        if (fid < first || fid >= used || fid >= c->owner.size()) {
            finding(c, "the free chain leads to frame %u, outside the used space", fid);
            break;
        }
        if (c->owner[fid] == kFree) {
            finding(c, "the free chain runs into itself at frame %u", fid);
            break;
        }
        if (c->owner[fid] > 0)
            finding(c, "free frame %u is reached by file %s", fid, c->files[size_t(c->owner[fid] - 1)].name.c_str());
        else
            c->owner[fid] = kFree;
        frame* f = c->s->ops->get(c->s, fid, hf::READ);
        if (!f) break;
        if (std::memcmp(f->data, q4::kOvfFreeMagic, 4) != 0) finding(c, "free frame %u has no free mark", fid);
        const uint32_t next = q4::get_hw(&f->t.fwd);
        c->s->ops->put(c->s, fid, f, hf::READ);
        ++n;
        fid = next;
    }
    if (n != counted) finding(c, "the space record counts %u free frames, its chain holds %u", counted, n);
    uint32_t lost = 0;
    for (uint32_t fid = first; fid < used && fid < c->owner.size(); ++fid)
        if (c->owner[fid] == 0) ++(in_flight(c, fid) ? c->flight_lost : lost);
        else if (c->owner[fid] == kReleased) ++c->flight_lost;
    if (lost) finding(c, "%u frames of the used space are reached by nothing", lost);
    if (c->flight_lost) {
        char line[160];
        std::snprintf(line, sizeof line, "%u frames an update in flight had taken go back to the free chain",
                      c->flight_lost);
        c->say(c->ctx, line);
    }
    for (uint32_t fid = used; fid < c->owner.size(); ++fid)
        if (c->owner[fid] > 0)
            finding(c, "frame %u of file %s lies in the never-used part of the space", fid,
                    c->files[size_t(c->owner[fid] - 1)].name.c_str());
}

// Each chain that met a frame another chain reached first stops linking to it; a group's chain then
// ends after its last whole slot. What the chain lost is reported with its item or group.
void make_cuts(check* c) {
    for (const cut_at& k : c->cuts) {
        const file_seen& f = c->files[k.file];
        frame* fr = c->s->ops->get(c->s, k.before, hf::WRITE);
        if (!fr) continue;
        q4::put_hw(&fr->t.fwd, 0);
        c->s->ops->put(c->s, k.before, fr, hf::WRITE);
        char line[400];
        if (k.item) {
            std::snprintf(line, sizeof line,
                          "repaired: item %s of file %s (group %u) is cut at frame %u, which another chain reaches; "
                          "its text is lost",
                          shown_id(reinterpret_cast<const uint8_t*>(k.id.data()), k.id.size()).c_str(),
                          f.name.c_str(), k.group, k.fid);
        } else {
            const int ended = hf_end_cut_group(c->s, uint32_t(f.fr.base) + k.group);
            std::snprintf(line, sizeof line,
                          "repaired: group %u of file %s is cut at frame %u, which another chain reaches; %s", k.group,
                          f.name.c_str(), k.fid,
                          ended == 0   ? "no item was lost"
                          : ended == 1 ? "the items past its last whole slot are lost"
                                       : "the group does not hold the layout before the cut");
        }
        c->say(c->ctx, line);
    }
}

// The free chain made again from the frames of the used space that no file reaches; report: said as
// a repair (frames in flight alone go back without one).
bool rebuild_free(check* c, const ovf_space& sp, bool report) {
    const uint32_t first = q4::get_hw(&sp.first), used = q4::get_hw(&sp.next_unused);
    uint32_t head = 0, count = 0;
    for (uint32_t fid = used; fid-- > first;) {
        if (fid >= c->owner.size() || c->owner[fid] > 0) continue;
        frame* f = c->s->ops->get(c->s, fid, hf::WRITE);
        if (!f) return false;
        std::memset(f->data, 0, sizeof f->data);
        ovf_free mark{};
        std::memcpy(mark.magic, q4::kOvfFreeMagic, 4);
        q4::put_hw(&mark.space_fid, c->s->space_fid);
        std::memcpy(f->data, &mark, sizeof mark);
        q4::put_hw(&f->t.fwd, head);
        c->s->ops->put(c->s, fid, f, hf::WRITE);
        head = fid;
        ++count;
    }
    frame* f = c->s->ops->get(c->s, c->s->space_fid, hf::WRITE);
    if (!f) return false;
    ovf_space* r = reinterpret_cast<ovf_space*>(f->data);
    q4::put_hw(&r->free_head, head);
    q4::put_hw(&r->free_count, count);
    r->latch = 0;
    c->s->ops->put(c->s, c->s->space_fid, f, hf::WRITE);
    if (report) {
        char line[160];
        std::snprintf(line, sizeof line, "repaired: the free chain was rebuilt from the %u frames no file reaches", count);
        c->say(c->ctx, line);
    }
    return true;
}

bool add_root(check* c) {
    frame* f = c->s->ops->get(c->s, q4::kImageRootFid, hf::READ);
    if (!f) return false;
    image_root r;
    std::memcpy(&r, f->data, sizeof r);
    c->s->ops->put(c->s, q4::kImageRootFid, f, hf::READ);
    if (std::memcmp(r.magic, q4::kImageMagic, 4) != 0) return false;
    auto ref = [](const image_file& i) { return file_ref{0, q4::get_hw(&i.mod), int32_t(q4::get_hw(&i.base))}; };
    c->files.push_back({ref(r.system), "system dictionary", 0});
    c->files.push_back({ref(r.users), "users file", kDictDepth + 1});
    if (q4::get_hw(&r.files.base) != 0) c->files.push_back({ref(r.files), "registry of files", kRegistry});
    // A file deleted while a session held it is reached by the holds record until its groups go back.
    hf_holds_deleted(c->s, q4::kImageRootFid, [](void* v, const file_ref* fr) {
        check* k = static_cast<check*>(v);
        if (!known(k, *fr))
            k->files.push_back({*fr, "deleted file at frame " + std::to_string(fr->base), kRegistered});
    }, c);
    return true;
}

}  // namespace

int fcheck_run(hf_store* s, bool repair, fcheck_say say, void* ctx, fcheck_result* out,
               const fcheck_flight* flight, const fcheck_untrusted* untrusted) {
    check c;
    c.s = s;
    c.say = say;
    c.ctx = ctx;
    c.flight = flight;
    c.untrusted = untrusted;
    c.repair = repair;
    c.owner.assign(size_t(s->hi_fid) + 1, 0);
    *out = fcheck_result{0, false};
    ovf_space sp{};
    if (!add_root(&c) || !read_space(&c, &sp)) {
        finding(&c, "the image's root record or its space record is not valid");
        out->findings = c.findings;
        return -1;
    }
    walk_files(&c);
    if (repair) make_cuts(&c);
    if (repair) release_cut_short(&c);
    const int before_free = c.findings;
    walk_free(&c, sp);
    // Besides the cuts, only the free chain and lost frames are repaired: what files hold stays.
    // Frames in flight that nothing reaches go back with the same rebuild, as the pass's own end.
    if (repair && c.findings > before_free) out->repaired = rebuild_free(&c, sp, true);
    else if (repair && c.flight_lost && !rebuild_free(&c, sp, false)) return -1;
    if (repair && !c.cuts.empty()) out->repaired = true;
    out->findings = c.findings;
    return 0;
}
