// q4mkmachine's work (see machine.h): the whole disk is built in an in-memory frame store, then the
// message file, the disk file, the bridges' files of the library folder (the link secret, the Python
// bridge's module and configuration), the debugger's symbol file and last the configuration are
// written, so a machine whose making failed half-way has no configuration and is never booted.
#include "image/mk/machine.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <glob.h>
#include <string>
#include <sys/random.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "image/store/hfile.h"
#include "image/image.h"
#include "image/store/dptr.h"
#include "image/store/memstore.h"
#include "image/mk/fail.h"
#include "image/mk/own.h"
#include "image/mk/sdb_help.h"
#include "image/store/registry.h"
#include "image/mk/terminals.h"
#include "monitor/boot.h"
#include "monitor/vasm.h"
#include "q4/disk_header.h"
#include "q4/hwswap.h"
#include "q4/image_root.h"
#include "q4/journal.h"
#include "q4/pcb.h"
#include "q4/power_marks.h"
#include "q4/sdata.h"

// The Python bridge's extension module built beside this tool (the build gives its path).
#ifndef Q4_PYIO_DEFAULT
#define Q4_PYIO_DEFAULT ""
#endif

extern "C" {
extern const unsigned char q4_msg_txt[];
extern const unsigned long q4_msg_txt_len;
}

namespace {

constexpr uint32_t kAbsBase = 0x18;           // first ABS frame; frames 1..0x17 are system frames
constexpr uint32_t kTableFid = 1;              // the lines' table frame: the resident frame 1
constexpr int kSectorsPerTrack = 32;           // the disk line's "T" option: KB per surface-test track
constexpr int kDiskPathMax = 31;               // the configuration keeps a disk path in 32 bytes
constexpr int kConfigLineMax = 127;
constexpr uint32_t kMinOverflow = 256;         // frames the overflow space needs at least

// Files of a new machine: modulo and D-pointer flags.
struct file_plan {
    uint32_t modulo, flags;
};
constexpr file_plan kSystemDict = {7, fr_mod::UPDATES};
constexpr file_plan kUsers = {3, fr_mod::UPDATES | fr_mod::CASE_SENSITIVE};
constexpr file_plan kMd = {11, fr_mod::UPDATES};
constexpr file_plan kDict = {1, fr_mod::UPDATES};
// The user account's files besides its master dictionary.
struct data_file {
    const char* name;
    uint32_t modulo;
};
constexpr data_file kUserFiles[] = {{"DATA", 11}, {"BP", 3}, {"LISTS", 3}};
constexpr size_t kNameMax = kMkNameMax;

// A name that is safe as an item id, a file name and a configuration word.
bool plain_name(const char* s, size_t max) {
    size_t n = s ? std::strlen(s) : 0;
    if (n == 0 || n > max) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    }
    return s[0] != '.' && s[0] != '-';
}

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

bool whole_number(const char* s, size_t n, uint64_t* v) {
    if (n == 0 || n > 12) return false;
    *v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        *v = *v * 10 + uint64_t(s[i] - '0');
    }
    return true;
}

}  // namespace

int mk_add_file(mk_options* o, const char* spec, char* err, size_t errn) {
    const char* eq = spec ? std::strchr(spec, '=') : nullptr;
    if (!eq) return mk_fail(err, errn, "file %s: give NAME=MODULO or NAME=ITEMS:BYTES", spec ? spec : "");
    const size_t nn = size_t(eq - spec);
    char name[kNameMax + 1];
    if (nn == 0 || nn > kNameMax) return mk_fail(err, errn, "file %s: name of 1..%zu characters", spec, kNameMax);
    std::memcpy(name, spec, nn);
    name[nn] = 0;
    if (!plain_name(name, kNameMax)) return mk_fail(err, errn, "file name %s: letters, digits, '.', '_', '-' only", name);
    if (!strcasecmp(name, "MD")) return mk_fail(err, errn, "file name MD is the master dictionary's own");
    const char* v = eq + 1;
    const char* colon = std::strchr(v, ':');
    uint64_t a = 0, b = 0;
    uint32_t modulo = 0;
    if (colon) {
        if (!whole_number(v, size_t(colon - v), &a) || !whole_number(colon + 1, std::strlen(colon + 1), &b) || b == 0)
            return mk_fail(err, errn, "file %s: ITEMS:BYTES must be whole numbers, BYTES above 0", name);
        modulo = hf_modulo_for(a, b);
    } else {
        if (!whole_number(v, std::strlen(v), &a) || a == 0 || a > fr_mod::MODULO)
            return mk_fail(err, errn, "file %s: modulo must be 1..%u", name, unsigned(fr_mod::MODULO));
        modulo = uint32_t(a);
    }
    for (int i = 0; i < o->nfiles; i++)
        if (!strcasecmp(o->files[i].name, name)) return mk_fail(err, errn, "file %s given twice", name);
    if (o->nfiles >= kMkFilesMax) return mk_fail(err, errn, "at most %d files", kMkFilesMax);
    mk_file* f = &o->files[o->nfiles++];
    std::memcpy(f->name, name, nn + 1);
    f->modulo = modulo;
    return 0;
}

namespace {
// Whether the machine o describes has an account of this name (SYSTEM, the first, or one added).
bool has_account(const mk_options* o, const char* name) {
    if (!strcasecmp(name, "SYSTEM") || !strcasecmp(name, o->account)) return true;
    for (int i = 0; i < o->naccounts; i++)
        if (!strcasecmp(name, o->accounts[i])) return true;
    return false;
}
bool has_user(const mk_options* o, const char* name) {
    if (o->user && !std::strcmp(name, o->user)) return true;
    for (int i = 0; i < o->nusers; i++)
        if (!std::strcmp(name, o->users[i].name)) return true;
    return false;
}
// The reserved accounts: the SQL catalog's (made by the machine on first use) and the terminals'.
bool reserved_account(const char* name) { return !strcasecmp(name, "SQL") || !strcasecmp(name, "DM"); }
}  // namespace

int mk_add_account(mk_options* o, const char* name, char* err, size_t errn) {
    if (!plain_name(name, kNameMax)) return mk_fail(err, errn, "account name %s: letters, digits, '.', '_', '-' only", name ? name : "");
    if (reserved_account(name) || has_account(o, name)) return mk_fail(err, errn, "account %s is there already", name);
    if (o->naccounts >= kMkAccountsMax) return mk_fail(err, errn, "at most %d accounts added", kMkAccountsMax);
    std::snprintf(o->accounts[o->naccounts++], kNameMax + 1, "%s", name);
    return 0;
}

// The accounts are checked when the machine is made (check_users): --account and --add-account may
// come after --add-user.
int mk_add_user(mk_options* o, const char* spec, const char* password, char* err, size_t errn) {
    const char* colon = spec ? std::strchr(spec, ':') : nullptr;
    if (!colon || !colon[1]) return mk_fail(err, errn, "user %s: give NAME:ACCOUNT[,ACCOUNT]...", spec ? spec : "");
    if (o->nusers >= kMkUsersMax) return mk_fail(err, errn, "at most %d users added", kMkUsersMax);
    mk_user* u = &o->users[o->nusers];
    const size_t nn = size_t(colon - spec);
    if (nn > kNameMax || std::strlen(colon + 1) >= sizeof u->accounts) return mk_fail(err, errn, "user %s: too long", spec);
    std::memcpy(u->name, spec, nn);
    u->name[nn] = 0;
    if (!plain_name(u->name, kNameMax)) return mk_fail(err, errn, "user name %s: letters, digits, '.', '_', '-' only", u->name);
    if (has_user(o, u->name)) return mk_fail(err, errn, "user %s given twice", u->name);
    std::snprintf(u->accounts, sizeof u->accounts, "%s", colon + 1);
    u->password = password;
    o->nusers++;
    return 0;
}

void mk_defaults(mk_options* o) {
    *o = mk_options{};
    o->name = "tesk0";
    o->lines = 8;
    o->phantoms = 2;
    o->disk_kb = 16384;
    o->core_kb = 8192;
    o->basic_kb = 1024;
    o->account = "MAIN";
}

uint32_t mk_default_key(const char* dir) {
    char real[4096];
    const char* p = realpath(dir, real) ? real : dir;
    uint32_t h = 2166136261u;  // FNV-1a of the folder's real path
    for (; *p; p++) h = (h ^ uint8_t(*p)) * 16777619u;
    // Clear of the bits that tell the machine's segments apart, and of the two low bits the
    // semaphore and queue keys add.
    return 0x0D000000u | (h & 0x00FFFFFCu);
}

void mk_config_path(const mk_options* o, char* out, size_t n) { std::snprintf(out, n, "%s/%s", o->dir, o->name); }
void mk_disk_path(const mk_options* o, char* out, size_t n) { std::snprintf(out, n, "%s/disk0.dsk", o->dir); }
void mk_msg_path(const mk_options* o, char* out, size_t n) { std::snprintf(out, n, "%s/msg.txt", o->dir); }

int mk_plan(const mk_options* o, mk_layout* l, char* err, size_t errn) {
    if (o->lines < 1 || o->lines > 512 || o->phantoms < 0 || o->phantoms > 512)
        return mk_fail(err, errn, "lines must be 1..512 and phantoms 0..512");
    *l = mk_layout{};
    l->frames = (o->disk_kb & ~3u) / 4 - 2;
    l->abs_base = kAbsBase;
    l->abs_size = abs_mode::COUNT;
    l->pcb0 = l->abs_base + l->abs_size;
    // Lines 0 .. pibs + phantoms + 1 each have a process slot.
    l->line_count = uint32_t(o->lines + o->phantoms + 2);
    l->dbg_pcb0 = l->pcb0 + l->line_count;
    l->ctx0 = l->dbg_pcb0 + l->line_count;
    l->space_first = l->ctx0 + uint32_t(q4::kCtxFrames) * l->line_count;
    if (o->disk_kb < 64 || l->frames < l->space_first + kMinOverflow)
        return mk_fail(err, errn, "disk of %u KB too small: at least %u KB needed", o->disk_kb,
                    (l->space_first + kMinOverflow + 2) * 4);
    return 0;
}

namespace {

// ---- system frames, ABS, PCBs ----

void write_abs(hf_mem* m, const mk_layout& l) {
    auto fr = [&](int mode) { return hf_mem_frame(m, l.abs_base + uint32_t(mode))->data; };
    std::memcpy(fr(abs_mode::SIGNATURE) + abs_mode::kSignatureAt, abs_mode::kSignature, 2);
    vasm::code c;
    c.buf = fr(abs_mode::OPCODES);
    for (int op = 0; op <= 0xFB; op++) {
        c.pos = 4 * op;
        vasm::target(c, 0, abs_mode::OPCODE_STUB);
    }
    c = vasm::code{fr(abs_mode::COLD_START)};
    vasm::entry_call(c, abs_entry::COLD_START);
    vasm::b_m(c, 0, abs_mode::PROCESS_START);
    c = vasm::code{fr(abs_mode::PROCESS_START)};
    vasm::entry_call(c, abs_entry::PROCESS_START);
    vasm::entry_call(c, abs_entry::LOGON);
    vasm::b_m(c, 0, abs_mode::GATE_STUB);
    c = vasm::code{fr(abs_mode::CP_ENTRIES)};
    for (int n = 2; n < 256; n++) {
        c.pos = 4 * n;
        vasm::target(c, 0, abs_mode::GATE_STUB);
    }
    c = vasm::code{fr(abs_mode::GATE_STUB)};
    vasm::gate_stub(c);
    c = vasm::code{fr(abs_mode::OPCODE_STUB)};
    vasm::entry_call(c, abs_entry::BAD_OPCODE);
    vasm::rtn(c);
    c = vasm::code{fr(abs_mode::ABORT_STUB)};
    vasm::entry_call(c, abs_entry::ABORT);
    vasm::b_m(c, 0, abs_mode::ABORT_STUB);
}

// A line's PCB (or debugger PCB): every register at the frame itself, an empty return stack, R1 at
// the start routine.
void write_pcb(hf_mem* m, const mk_layout& l, uint32_t fid, uint32_t dbg, uint32_t ctx, int start_mode) {
    PCB* pc = reinterpret_cast<PCB*>(hf_mem_frame(m, fid));
    for (auto& s : pc->slot) q4::put_hw(&s.fid, fid);
    q4::put_hw(&pc->slot[1].fid, l.abs_base + uint32_t(start_mode));
    pc->slot[1].disp = 0;
    pc->rsp = q4::kRstackEmpty;
    q4::put_hw(&pc->code_base, l.abs_base);
    q4::put_hw(&pc->table_fid, kTableFid);
    q4::put_hw(&pc->dbg_pcb, dbg);
    q4::put_hw(&pc->ctx_fid, ctx);
    pc->dbg_entry = vaddr{0, int16_t(abs_mode::ABORT_STUB)};
}

void write_lines(hf_mem* m, const mk_layout& l) {
    for (uint32_t n = 0; n < l.line_count; n++) {
        uint32_t ctx = l.ctx0 + uint32_t(q4::kCtxFrames) * n;
        write_pcb(m, l, l.pcb0 + n, l.dbg_pcb0 + n, ctx, abs_mode::PROCESS_START);
        write_pcb(m, l, l.dbg_pcb0 + n, 0, ctx, abs_mode::ABORT_STUB);
    }
}

// ---- accounts ----

struct maker {
    hf_mem* m;
    char* err;
    size_t errn;
    file_ref reg;  // the registry of the machine's files: every file made here is entered
};

int check(maker* k, int rc, const char* what) {
    if (rc == HF_OK) return 0;
    return mk_fail(k->err, k->errn, "%s: %s", what, hf_strerror(rc));
}

int create(maker* k, file_plan p, file_ref* fr, const char* what, freg::owner who = freg::USER,
           uint32_t account = freg::kShared) {
    return check(k, freg::create(&k->m->s, &k->reg, p.modulo, p.flags, who, fr, account), what);
}

int put(maker* k, const file_ref* file, const char* id, const uint8_t* text, size_t n) {
    return check(k, hf_write(&k->m->s, file, u8(id), std::strlen(id), text, n), id);
}

int put_dptr(maker* k, const file_ref* in, const char* id, const file_ref* target) {
    uint8_t t[64];
    int n = dptr_format(target, t, sizeof t);
    return n < 0 ? mk_fail(k->err, k->errn, "%s: D-pointer", id) : put(k, in, id, t, size_t(n));
}

// A file of the user account: its dictionary (named in the master dictionary), whose item of the
// file's own name points at the data section.
int make_file(maker* k, const file_ref* md, const char* name, uint32_t modulo) {
    file_ref dict, data;
    const uint32_t acct = uint32_t(md->base);  // the account's files are its own (registry.h)
    if (create(k, kDict, &dict, name, freg::USER, acct) ||
        create(k, {modulo, fr_mod::UPDATES}, &data, name, freg::USER, acct))
        return -1;
    return put_dptr(k, md, name, &dict) || put_dptr(k, &dict, name, &data) ? -1 : 0;
}

// The modulo asked for a file, 0 when none was.
uint32_t asked_modulo(const mk_options* o, const char* name) {
    for (int i = 0; i < o->nfiles; i++)
        if (!strcasecmp(o->files[i].name, name)) return o->files[i].modulo;
    return 0;
}

bool standard_file(const char* name) {
    for (const data_file& f : kUserFiles)
        if (!strcasecmp(f.name, name)) return true;
    return false;
}

// The standard files (at the modulo asked for, else their own), then the other files asked for.
int make_files(maker* k, const mk_options* o, const file_ref* md) {
    for (const data_file& f : kUserFiles) {
        const uint32_t m = asked_modulo(o, f.name);
        if (make_file(k, md, f.name, m ? m : f.modulo)) return -1;
    }
    for (int i = 0; i < o->nfiles; i++)
        if (!standard_file(o->files[i].name) && make_file(k, md, o->files[i].name, o->files[i].modulo)) return -1;
    return 0;
}

// An ordinary account: its master dictionary (an account of its own in the registry, which its files
// share), named in the system dictionary, and its files.
int make_account(maker* k, const mk_options* o, const file_ref* sys, const char* name, bool first) {
    file_ref md;
    if (create(k, kMd, &md, name, freg::USER, freg::kOwnAccount) || put_dptr(k, sys, name, &md) ||
        put_dptr(k, &md, "MD", &md))
        return -1;
    if (first) return make_files(k, o, &md);
    for (const data_file& f : kUserFiles)
        if (make_file(k, &md, f.name, f.modulo)) return -1;
    return 0;
}

// A user item: the password's hash, then the accounts it may log on to (one per value), then its
// rights (image.h user_item::RIGHTS).
int put_user(maker* k, const file_ref* users, const mk_options* o, const char* name, const char* password,
             const char* accounts, const char* rights) {
    char hash[256];
    if (pw_hash(password, hash, sizeof hash, o->pw_cost) != 0) return mk_fail(k->err, k->errn, "cannot hash the password");
    std::string item = std::string(hash) + char(mk::AM);
    for (const char* a = accounts; *a; ++a) item += *a == ',' ? char(mk::VM) : *a;
    if (*rights) item += char(mk::AM) + std::string(rights);
    explicit_bzero(hash, sizeof hash);
    return put(k, users, name, u8(item.data()), item.size());
}

int make_users(maker* k, const mk_options* o, const file_ref* users) {
    // The administrator (--system) may also use SYSTEM and holds the host right.
    const std::string first = std::string(o->account) + (o->system_user ? ",SYSTEM" : "");
    if (put_user(k, users, o, o->user, o->password, first.c_str(), o->system_user ? user_item::kRightHost : ""))
        return -1;
    for (int i = 0; i < o->nusers; i++)
        if (put_user(k, users, o, o->users[i].name, o->users[i].password, o->users[i].accounts, "")) return -1;
    return 0;
}

int make_accounts(maker* k, const mk_options* o, image_root* root) {
    file_ref sys, users, sys_md;
    if (create(k, kSystemDict, &sys, "SYSTEM", freg::SYSTEM) || create(k, kUsers, &users, "USERS", freg::SYSTEM) ||
        create(k, kMd, &sys_md, "SYSTEM account", freg::SYSTEM))
        return -1;
    if (put_dptr(k, &sys, "SYSTEM", &sys_md) || put_dptr(k, &sys_md, "MD", &sys_md) ||
        put_dptr(k, &sys_md, "USERS", &users))
        return -1;
    if (make_account(k, o, &sys, o->account, true)) return -1;
    for (int i = 0; i < o->naccounts; i++)
        if (make_account(k, o, &sys, o->accounts[i], false)) return -1;
    if (mk_terminals(&k->m->s, &sys, &k->reg, k->err, k->errn)) return -1;
    if (make_users(k, o, &users)) return -1;
    root->system = image_file{q4::hw_swap(sys.mod), q4::hw_swap(uint32_t(sys.base))};
    root->users = image_file{q4::hw_swap(users.mod), q4::hw_swap(uint32_t(users.base))};
    return 0;
}

int build(hf_mem* m, const mk_options* o, const mk_layout& l, char* err, size_t errn) {
    write_abs(m, l);
    write_lines(m, l);
    // A new disk is whole: its first boot is not taken for one after a crash.
    reinterpret_cast<uint8_t*>(hf_mem_frame(m, q4::kPowerDownFid))[q4::kPowerDownByte] =
        q4::kPowerDownBegun | q4::kPowerDownClean;
    image_root* root = reinterpret_cast<image_root*>(hf_mem_frame(m, q4::kImageRootFid)->data);
    std::memcpy(root->magic, q4::kImageMagic, 4);
    root->version = q4::kImageVersion;
    root->lines = uint16_t(l.line_count);
    q4::put_hw(&root->pcb0, l.pcb0);
    q4::put_hw(&root->dbg_pcb0, l.dbg_pcb0);
    q4::put_hw(&root->ctx0, l.ctx0);
    q4::put_hw(&root->space_fid, q4::kImageSpaceFid);
    root->pw_cost = uint8_t(o->pw_cost);
    maker k{m, err, errn, {}};
    if (check(&k, hf_space_init(&m->s, l.space_first, l.frames + 1), "overflow space")) return -1;
    // The registry is the first file and names no file of its own: no D-pointer can reach it.
    if (check(&k, hf_create(&m->s, freg::kModulo, fr_mod::UPDATES | fr_mod::CASE_SENSITIVE, &k.reg), "registry"))
        return -1;
    root->files = image_file{q4::hw_swap(k.reg.mod), q4::hw_swap(uint32_t(k.reg.base))};
    return make_accounts(&k, o, root);
}

// ---- files ----

int write_all(int fd, const void* p, size_t n, off_t at) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t w = pwrite(fd, b, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        b += w;
        n -= size_t(w);
        at += w;
    }
    return 0;
}

// The configuration's user names hold at most 15 characters.
constexpr int kHostUserMax = 15;

// The host user's entry: the one named, else the user running q4mkmachine; null when there is none.
const passwd* host_user_entry(const mk_options* o) {
    return o->host_user ? getpwnam(o->host_user) : getpwuid(geteuid());
}
const char* host_user_name(const mk_options* o) {
    const passwd* pw = host_user_entry(o);
    return pw ? pw->pw_name : "";
}


// A file of the machine made new: with force, whatever has its name goes first (a file is replaced,
// never truncated or written through: the folder's host user may have put a link or another name
// of a file there), and the new file is made only where nothing has its name.
int open_new(const char* path, bool force, mode_t mode) {
    if (force && unlink(path) != 0 && errno != ENOENT) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && (fchmod(fd, mode) != 0 || mk_own_fd(fd) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int write_file(const char* path, bool force, mode_t mode, const void* p, size_t n, char* err, size_t errn) {
    int fd = open_new(path, force, mode);
    if (fd < 0) return mk_fail(err, errn, "%s: %s", path, std::strerror(errno));
    int rc = write_all(fd, p, n, 0);
    if (close(fd) != 0) rc = -1;
    return rc ? mk_fail(err, errn, "%s: write failed: %s", path, std::strerror(errno)) : 0;
}

bool all_zero(const frame& f) {
    static const frame zero{};
    return std::memcmp(&f, &zero, sizeof f) == 0;
}

// The frames, each run of frames with content in one write; the file is already its full length,
// so the frames nothing was put in (most of a new disk) read as zeros without being written.
int write_frames(int fd, const frame* frames, uint32_t count) {
    const off_t base = off_t(q4::kDiskFramesKb) * 1024;
    uint32_t i = 0;
    while (i < count) {
        if (all_zero(frames[i])) { ++i; continue; }
        uint32_t end = i + 1;
        while (end < count && !all_zero(frames[end])) ++end;
        if (write_all(fd, frames + i, size_t(end - i) * sizeof(frame), base + off_t(i) * off_t(sizeof(frame))) != 0)
            return -1;
        i = end;
    }
    return 0;
}

// The disk: KB 0..3 unused, the header with an empty bad-track table at KB 4, frames from KB 8.
int write_disk(hf_mem* m, const mk_options* o, const mk_layout& l, char* err, size_t errn) {
    char path[4200];
    mk_disk_path(o, path, sizeof path);
    int fd = open_new(path, o->force, 0660);
    if (fd < 0) return mk_fail(err, errn, "%s: %s", path, std::strerror(errno));
    static disk_header h;
    h = disk_header{};
    h.magic = q4::kDiskMagic;
    h.pairs[0] = badtrack_pair{q4::hw_swap(q4::kBadTrackEnd), 0};
    int rc = ftruncate(fd, off_t(o->disk_kb & ~3u) * 1024);
    if (rc == 0) rc = write_all(fd, &h, sizeof h, off_t(q4::kDiskHeaderKb) * 1024);
    if (rc == 0) rc = write_frames(fd, m->frames, l.frames);
    if (rc == 0) rc = fsync(fd);
    if (close(fd) != 0) rc = -1;
    return rc ? mk_fail(err, errn, "%s: write failed: %s", path, std::strerror(errno)) : 0;
}

// The terminals' break key is Ctrl-C ("break 3"): without the line a terminal would interrupt on
// the NUL character.
int write_config(const mk_options* o, char* err, size_t errn) {
    char path[4200], disk[4200], text[2048 + kMkTapesMax * 96];
    mk_config_path(o, path, sizeof path);
    mk_disk_path(o, disk, sizeof disk);
    uint32_t key = o->key ? o->key : mk_default_key(o->dir);
    int n = std::snprintf(text, sizeof text,
                          "# Q4 machine %s, made by q4mkmachine\n"
                          "core %u %x\n"
                          "pibs %d\n"
                          "phantoms %d\n"
                          "basic %u\n"
                          "absbase %x\n"
                          "abssize %x\n"
                          "disk %s 0 %u T %d\n"
                          "tape /dev/null 16384 f\n"
                          "break 3\n"
                          "flush 30\n"
                          "user %s\n",
                          o->name, o->core_kb, key, o->lines, o->phantoms, o->basic_kb, kAbsBase, unsigned(abs_mode::COUNT), disk,
                          o->disk_kb & ~3u, kSectorsPerTrack, host_user_name(o));
    if (n < 0 || size_t(n) >= sizeof text) return mk_fail(err, errn, "configuration too long");
    n = mk_tape_lines(o->dir, o->tapes, o->ntapes, text, n, sizeof text, err, errn);
    if (n < 0) return -1;
    int fd = open_new(path, o->force, 0644);
    if (fd < 0) return mk_fail(err, errn, "%s: %s", path, std::strerror(errno));
    // The configuration reader trusts only a file of root's that nobody else may write.
    int rc = geteuid() == 0 && fchown(fd, 0, 0) != 0 ? -1 : 0;
    if (rc == 0) rc = write_all(fd, text, size_t(n), 0);
    if (rc == 0) rc = fsync(fd);
    if (close(fd) != 0) rc = -1;
    return rc ? mk_fail(err, errn, "%s: write failed: %s", path, std::strerror(errno)) : 0;
}

// ---- the bridges' files in the library folder ----

// The machine's link secret ("link.secret", owner-only): 32 random bytes as hexadecimal text. An
// existing secret is kept, since the peers the machine links with hold the same one.
int write_link_secret(const mk_options* o, char* err, size_t errn) {
    char path[4200];
    std::snprintf(path, sizeof path, "%s/link.secret", o->dir);
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) return 0;
    unsigned char raw[32];
    if (getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) return mk_fail(err, errn, "no random bytes for the link secret");
    char text[2 * sizeof raw + 2];
    for (size_t i = 0; i < sizeof raw; i++) std::snprintf(text + 2 * i, 3, "%02x", raw[i]);
    text[2 * sizeof raw] = '\n';
    explicit_bzero(raw, sizeof raw);
    int rc = write_file(path, o->force, 0600, text, 2 * sizeof raw + 1, err, errn);
    explicit_bzero(text, sizeof text);
    return rc;
}

// The machine's error log ("yx.log", owner and group read it): the machine appends its records only
// to a file that exists, so a new machine gets an empty one; an existing log is kept.
int write_error_log(const mk_options* o, char* err, size_t errn) {
    char path[4200];
    std::snprintf(path, sizeof path, "%s/yx.log", o->dir);
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return mk_fail(err, errn, "%s: %s", path, std::strerror(errno));
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc == 0 && st.st_size == 0) rc = fchmod(fd, 0640);
    if (close(fd) != 0) rc = -1;
    if (rc == 0) rc = mk_own(path);
    return rc ? mk_fail(err, errn, "%s: %s", path, std::strerror(errno)) : 0;
}

// The system debugger's help text, written like the machine's other files.
int write_sdb_help(const mk_options* o, char* err, size_t errn) {
    char path[4200];
    std::snprintf(path, sizeof path, "%s/sdb.help", o->dir);
    size_t n = 0;
    const char* text = mk_sdb_help_text(&n);
    return write_file(path, true, 0644, text, n, err, errn);
}

// The Python library the bridge loads: the one asked for, else the installation's libpython3.
bool python_library(const mk_options* o, char* out, size_t n) {
    if (o->python_lib) {
        std::snprintf(out, n, "%s", o->python_lib);
        return true;
    }
    glob_t g{};
    bool found = glob("/usr/lib/*/libpython3.*.so.1.0", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    if (found) std::snprintf(out, n, "%s", g.gl_pathv[g.gl_pathc - 1]);
    globfree(&g);
    return found;
}

int copy_file(const char* from, const char* to, mode_t mode, char* err, size_t errn) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return mk_fail(err, errn, "%s: %s", from, std::strerror(errno));
    struct stat st;
    std::string bytes;
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t r = read(in, &bytes[got], bytes.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        bytes.resize(got);
    }
    close(in);
    if (bytes.empty()) return mk_fail(err, errn, "%s: not a readable file", from);
    return write_file(to, true, mode, bytes.data(), bytes.size(), err, errn);
}

// The Python bridge's extension module and its configuration ".pyconfig" (Python home and library).
// Without the module or a Python library there is nothing to install: the bridge then reports that
// it has no configuration when a program calls it.
int write_python(const mk_options* o, char* err, size_t errn) {
    const char* module = o->python_module ? o->python_module : Q4_PYIO_DEFAULT;
    char lib[1024], path[4200];
    struct stat st;
    if (!*module || stat(module, &st) != 0 || !python_library(o, lib, sizeof lib)) return 0;
    std::snprintf(path, sizeof path, "%s/_q4pyIO.so", o->dir);
    if (copy_file(module, path, 0755, err, errn) != 0) return -1;
    std::string text = "# The Python of the machine's Python bridge, written by q4mkmachine\nPYHOME=";
    text += o->python_home ? o->python_home : "/usr";
    text += "\nPYLIB=";
    text += lib;
    text += "\n";
    std::snprintf(path, sizeof path, "%s/.pyconfig", o->dir);
    return write_file(path, true, 0644, text.data(), text.size(), err, errn);
}

// The system debugger's symbol file, which the debugger reads only from the library folder.
int write_sdb_sym(const mk_options* o, char* err, size_t errn) {
    if (!o->sdb_sym || !o->sdb_sym_len) return 0;
    char path[4200];
    std::snprintf(path, sizeof path, "%s/sdb.sym", o->dir);
    return write_file(path, true, 0644, o->sdb_sym, o->sdb_sym_len, err, errn);
}

namespace {

// The buffers a pool of core_kb KB keeps for lines and phantoms once its tables are laid out (the
// per-line use ledger alone takes 2 bytes per line per frame), and the fewest a machine runs on:
// 256, and two per process slot. Negative when the tables do not fit at all.
constexpr int64_t kMinBuffers = 256;

int64_t pool_buffers(uint32_t core_kb, int lines, int phantoms) {
    const uint32_t nh = core_kb / 4, slots = uint32_t(lines + phantoms + 2);
    return int64_t(nh) - int64_t(mon::pool_table_frames(nh, slots, 1, uint32_t(lines)));
}

int64_t buffers_needed(int lines, int phantoms) {
    const int64_t per_slot = 2 * int64_t(lines + phantoms + 2);
    return per_slot > kMinBuffers ? per_slot : kMinBuffers;
}

// A pool whose tables leave too few buffers would boot to a machine that cannot run (or not boot):
// refused, with the core that fits and the lines that fit this core.
int check_pool(const mk_options* o, char* err, size_t errn) {
    const int64_t have = pool_buffers(o->core_kb, o->lines, o->phantoms), need = buffers_needed(o->lines, o->phantoms);
    if (have >= need) return 0;
    uint32_t core = o->core_kb;
    while (core < (1u << 30) && pool_buffers(core, o->lines, o->phantoms) < need) core += 1024;
    int lines = o->lines;
    while (lines > 0 && pool_buffers(o->core_kb, lines, o->phantoms) < buffers_needed(lines, o->phantoms)) lines--;
    char fewer[96] = "";
    if (lines > 0) std::snprintf(fewer, sizeof fewer, ", or at most %d lines with %d phantoms", lines, o->phantoms);
    return mk_fail(err, errn,
                "core of %u KB leaves %lld buffers beside the tables of %d lines and %d phantoms, %lld needed: "
                "give --core-kb %u or more%s",
                o->core_kb, (long long)(have > 0 ? have : 0), o->lines, o->phantoms, (long long)need, core, fewer);
}

}  // namespace

// Every added user names accounts of the machine, each once, and has a password.
int check_users(const mk_options* o, char* err, size_t errn) {
    for (int i = 0; i < o->nusers; i++) {
        const mk_user& u = o->users[i];
        bool twice = o->user && !std::strcmp(u.name, o->user);
        for (int j = 0; j < i; j++) twice = twice || !std::strcmp(u.name, o->users[j].name);
        if (twice) return mk_fail(err, errn, "user %s given twice", u.name);
        if (!u.password || !*u.password) return mk_fail(err, errn, "user %s: no password given", u.name);
        char names[sizeof u.accounts];
        std::snprintf(names, sizeof names, "%s", u.accounts);
        char* save = nullptr;
        for (char* a = strtok_r(names, ",", &save); a; a = strtok_r(nullptr, ",", &save))
            if (!plain_name(a, kNameMax) || !has_account(o, a) || !strcasecmp(a, "SYSTEM"))
                return mk_fail(err, errn, "user %s: %s is no ordinary account of the machine", u.name, a);
        if (std::strstr(u.accounts, ",,") || u.accounts[0] == ',' || u.accounts[std::strlen(u.accounts) - 1] == ',')
            return mk_fail(err, errn, "user %s: an empty account name", u.name);
    }
    return 0;
}

int check_options(const mk_options* o, char* err, size_t errn) {
    if (!o->dir || !*o->dir || std::strpbrk(o->dir, " \t\n#\"\\"))
        return mk_fail(err, errn, "the folder must be named without blanks, '#', quotes or backslashes");
    if (!plain_name(o->name, 32)) return mk_fail(err, errn, "machine name: letters, digits, '.', '_', '-' only");
    if (!plain_name(o->account, kNameMax)) return mk_fail(err, errn, "account name: letters, digits, '.', '_', '-' only");
    if (!plain_name(o->user, kNameMax)) return mk_fail(err, errn, "user name: letters, digits, '.', '_', '-' only");
    if (!o->password || !*o->password) return mk_fail(err, errn, "no password given");
    if (reserved_account(o->account)) return mk_fail(err, errn, "account %s is the machine's own", o->account);
    if (check_users(o, err, errn)) return -1;
    if (o->key & 0xE0000003u) return mk_fail(err, errn, "key %x: the bits 0xE0000003 must be clear", o->key);
    if (o->core_kb < 2048) return mk_fail(err, errn, "core must be at least 2048 KB");
    if (o->lines >= 1 && o->lines <= 512 && o->phantoms >= 0 && o->phantoms <= 512 && check_pool(o, err, errn))
        return -1;
    char disk[4200];
    mk_disk_path(o, disk, sizeof disk);
    if (std::strlen(disk) > size_t(kDiskPathMax))
        return mk_fail(err, errn, "disk path %s longer than %d characters: choose a shorter folder", disk, kDiskPathMax);
    if (std::strlen(disk) + 40 > size_t(kConfigLineMax)) return mk_fail(err, errn, "folder path too long");
    return 0;
}

// The machine's host user must exist, and is root only when that was asked for.
int check_host_user(const mk_options* o, char* err, size_t errn) {
    const passwd* pw = host_user_entry(o);
    if (!pw) return mk_fail(err, errn, "host user %s: no such user", o->host_user ? o->host_user : "(yours)");
    if (!plain_name(pw->pw_name, kHostUserMax)) return mk_fail(err, errn, "host user %s: name not usable", pw->pw_name);
    if (pw->pw_uid == 0 && !o->run_as_root)
        return mk_fail(err, errn, "the machine would run as root: name its host user with --host-user NAME "
                               "(or give --run-as-root to run it as root)");
    return 0;
}

// With force, the entries under the names of the machine's other files that are links or no regular
// files are removed (the files q4mkmachine writes are made anew anyway): a remade machine leaves no
// link its host user put in the folder, and nothing of it is ever written through one.
int clear_strange_entries(const mk_options* o, char* err, size_t errn) {
    if (!o->force) return 0;
    char disk[4200];
    mk_disk_path(o, disk, sizeof disk);
    const std::string journal = std::string(disk) + q4::kJournalSuffix;
    const char* names[] = {"link.secret", "yx.log", "q4machine.log", "q4check.last", "q4machine.lock",
                           "q4machine.running", "q4.exit.errs", "sdb.help"};
    std::string paths[sizeof names / sizeof *names + 1];
    size_t n = 0;
    for (const char* name : names) paths[n++] = std::string(o->dir) + "/" + name;
    paths[n++] = journal;
    for (size_t i = 0; i < n; ++i) {
        struct stat st;
        if (lstat(paths[i].c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
        if (unlink(paths[i].c_str()) != 0)
            return mk_fail(err, errn, "%s: not a regular file, and it cannot be removed: %s", paths[i].c_str(),
                        std::strerror(errno));
    }
    return 0;
}

// Refuses to replace a machine (a configuration or a disk in the folder) unless asked to.
int check_target(const mk_options* o, char* err, size_t errn) {
    if (mkdir(o->dir, 0755) != 0 && errno != EEXIST) return mk_fail(err, errn, "%s: %s", o->dir, std::strerror(errno));
    struct stat st;
    if (stat(o->dir, &st) != 0 || !S_ISDIR(st.st_mode)) return mk_fail(err, errn, "%s: not a folder", o->dir);
    char cfg[4200], disk[4200];
    mk_config_path(o, cfg, sizeof cfg);
    mk_disk_path(o, disk, sizeof disk);
    bool exists = lstat(cfg, &st) == 0 || lstat(disk, &st) == 0;
    if (exists && !o->force) return mk_fail(err, errn, "a machine exists in %s (use --force to replace it)", o->dir);
    return 0;
}

}  // namespace

int mk_machine(const mk_options* o, char* err, size_t errn) {
    mk_layout l;
    if (check_options(o, err, errn) || check_host_user(o, err, errn) || mk_plan(o, &l, err, errn) ||
        check_target(o, err, errn))
        return -1;
    // Root makes the machine for its host user: the folder and every file but the configuration (which
    // the start-up trusts only from root) belong to that user, who runs every process of it.
    const passwd* pw = host_user_entry(o);
    if (geteuid() == 0 && pw->pw_uid != 0) mk_own_as(pw->pw_uid, pw->pw_gid);
    else mk_own_as(uid_t(-1), gid_t(-1));
    if (mk_own_folder(o->dir) != 0)
        return mk_fail(err, errn, "%s: %s", o->dir, std::strerror(errno));
    if (clear_strange_entries(o, err, errn)) return -1;
    hf_mem m;
    if (hf_mem_open(&m, 1, l.frames, q4::kImageSpaceFid) != 0) return mk_fail(err, errn, "out of memory");
    char msg[4200];
    mk_msg_path(o, msg, sizeof msg);
    int rc = build(&m, o, l, err, errn);
    if (rc == 0) rc = write_file(msg, true, 0644, q4_msg_txt, q4_msg_txt_len, err, errn);
    if (rc == 0) rc = write_disk(&m, o, l, err, errn);
    if (rc == 0) rc = write_link_secret(o, err, errn);
    if (rc == 0) rc = write_error_log(o, err, errn);
    if (rc == 0) rc = write_python(o, err, errn);
    if (rc == 0) rc = write_sdb_sym(o, err, errn);
    if (rc == 0) rc = write_sdb_help(o, err, errn);
    if (rc == 0) rc = write_config(o, err, errn);
    hf_mem_close(&m);
    return rc;
}
