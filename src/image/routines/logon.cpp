// The log-on dialogue of the image and the end of a session: the stacked answers read (user,
// password, account, account password), the user and password checked against the users file with
// crypt, the account looked up in the system dictionary, and the run time's completion started
// (image_logon.accept). Whatever was wrong (a wrong password, an unknown user, an account the user may
// not use or that does not exist, answers that are not exactly four fields), the answer is the same
// refusal, after the same work: nothing tells a caller which it was. The process itself keeps the
// reason for its own operator (image_logon_refused_why), telling the account apart only once the
// user and password were right.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <time.h>
#include "image/image.h"
#include "image/store/dptr.h"
#include "runtime/cp.h"
#include "image/lists.h"
#include "image/logon_guard.h"
#include "image/routines.h"
#include "image/store/vmstore.h"
#include "image/routines/break.h"
#include "image/tcl/tcl.h"
#include "image/routines/common.h"
#include "image/store/index.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/blocks.h"
#include "monitor/dispatch.h"
#include "monitor/pool.h"
#include "monitor/writeback/writeback.h"
#include "monitor/regs.h"
#include "monitor/signals.h"
#include "monitor/vregs.h"
#include "q4/image_root.h"
#include "q4/pinfo.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

image_logon_ops image_logon = {nullptr, nullptr};

namespace {
int g_refused_why = IMAGE_LOGON_NOT_REFUSED;
// The start-up's result when every line of the machine is taken (the monitor's RC_NO_PIB).
constexpr int kStartNoLine = -1014;
}  // namespace

int image_logon_refused_why(void) { return g_refused_why; }

namespace {
// Whether the start-up halted because the new process's own control block found no buffer: every
// buffer of the pool held a frame no write-back pass could write, so the disk is full or failing.
bool start_found_no_buffer() { return mon::last_halt_code() == mon::kHaltNoControlBlock; }
}  // namespace

const char* image_logon_refusal_text(void) {
    static char text[200];
    switch (g_refused_why) {
    case IMAGE_LOGON_BAD_USER_OR_PASSWORD: return "unknown user or wrong password";
    case IMAGE_LOGON_BAD_ACCOUNT: return "no such account, or the user may not use it";
    case IMAGE_LOGON_NOT_COMPLETED: return "the session could not be started (see the machine's error log)";
    case IMAGE_LOGON_DISK_FAILING: {
        char why[160];
        mon::wb_failure_text(why, sizeof why);
        std::snprintf(text, sizeof text, "the machine's disk takes no write (%s): its pool has no room", why);
        return text;
    }
    default: break;
    }
    if (start_found_no_buffer()) return "the machine's disk is full or takes no write: the pool has no buffer for a new session";
    switch (_CP_errno) {
    case kStartNoLine: return "no free line: every line of the machine is in use (q4mkmachine --lines)";
    case -VM_START_NOT_RUNNING: return "the machine is not running (q4machine start DIR)";
    case -VM_START_CONFIG_REFUSED: return "no usable machine configuration at the path given (its reason above)";
    case 0: return nullptr;
    default: std::snprintf(text, sizeof text, "the machine's start-up failed (code %d)", _CP_errno); return text;
    }
}

int image_logon_refusal_message(void) {
    switch (g_refused_why) {
    case IMAGE_LOGON_BAD_USER_OR_PASSWORD:
    case IMAGE_LOGON_BAD_ACCOUNT: return 0;
    case IMAGE_LOGON_NOT_COMPLETED: return IMAGE_MSG_LOGON_NOT_COMPLETED;
    case IMAGE_LOGON_DISK_FAILING: return IMAGE_MSG_LOGON_DISK_FULL;
    default: break;
    }
    if (start_found_no_buffer()) return IMAGE_MSG_LOGON_DISK_FULL;
    switch (_CP_errno) {
    case kStartNoLine: return IMAGE_MSG_LOGON_NO_LINE;
    case -VM_START_NOT_RUNNING: return IMAGE_MSG_LOGON_NOT_RUNNING;
    case -VM_START_CONFIG_REFUSED: return IMAGE_MSG_LOGON_NO_CONFIG;
    default: return IMAGE_MSG_LOGON_START_FAILED;
    }
}

namespace vr {

namespace {

constexpr char kSep[] = "\\r";   // the separator after each stacked answer (backslash, r)
constexpr size_t kSepLen = 2;
constexpr int kFields = 4;
enum field { USER, PASSWORD, ACCOUNT, ACCOUNT_PASSWORD };

image_root g_root;
bool g_have_root;

bool load_root() {
    if (g_have_root) return true;
    hf_store* s = vm_store(q4::kImageSpaceFid);
    frame* f = s->ops->get(s, q4::kImageRootFid, hf::READ);
    if (!f) return false;
    std::memcpy(&g_root, f->data, sizeof g_root);
    s->ops->put(s, q4::kImageRootFid, f, hf::READ);
    g_have_root = std::memcmp(g_root.magic, q4::kImageMagic, 4) == 0;
    return g_have_root;
}

file_ref file_of(const image_file& f) {
    return file_ref{0, q4::hw_swap(f.mod), int32_t(q4::hw_swap(f.base))};
}

// The stacked answers split in place: exactly four fields, each ended by the separator, nothing
// after the fourth. A field cannot hold the separator, so no answer can add or shift another.
struct answers {
    char* p[kFields];
    size_t n[kFields];
};
text field(const answers& a, int f) { return text{reinterpret_cast<const uint8_t*>(a.p[f]), a.n[f]}; }
bool split(char* in, answers* a) {
    if (!in) return false;
    char* c = in;
    for (int f = 0; f < kFields; ++f) {
        char* e = std::strstr(c, kSep);
        if (!e) return false;
        a->p[f] = c;
        a->n[f] = size_t(e - c);
        c = e + kSepLen;
    }
    return *c == 0;
}

// Wipes the passwords in the stacked input once they have been read.
void wipe(answers* a) {
    explicit_bzero(a->p[PASSWORD], a->n[PASSWORD]);
    explicit_bzero(a->p[ACCOUNT_PASSWORD], a->n[ACCOUNT_PASSWORD]);
}

// Attribute k (from 1) of t as a NUL-terminated copy in out; false when it does not fit.
bool attribute(const hf_text& t, int k, char* out, size_t cap) {
    size_t i = 0;
    for (int a = 1; a < k && i < t.n; ++i)
        if (t.p[i] == mk::AM) ++a;
    size_t j = i;
    while (j < t.n && t.p[j] != mk::AM) ++j;
    if (j - i >= cap) return false;
    std::memcpy(out, t.p + i, j - i);
    out[j - i] = 0;
    return true;
}

// The account is one of the user's values (names compare without regard to case).
bool may_use(const char* accounts, const char* acct, size_t n) {
    for (const char* v = accounts; *v;) {
        const char* e = v;
        while (*e && uint8_t(*e) != mk::VM) ++e;
        if (size_t(e - v) == n && strncasecmp(v, acct, n) == 0) return true;
        v = *e ? e + 1 : e;
    }
    return false;
}

// A hash that no password matches, checked when the user is unknown so that the refusal takes as
// long as for a wrong password: made at the cost the machine's own hashes were made with.
const char* decoy_hash() {
    static char h[128];
    if (!h[0] && pw_hash("\x01 no user", h, sizeof h, g_root.pw_cost) != 0) h[0] = 0;
    return h;
}

// 0 and *md set when the answers name a user whose password matches and an account it may use.
bool check(const answers& a, file_ref* md) {
    const file_ref users = file_of(g_root.users);
    const file_ref sys = file_of(g_root.system);
    char pw[512], hash[256], accounts[1024];
    bool ok = a.n[PASSWORD] < sizeof pw;
    if (ok) {
        std::memcpy(pw, a.p[PASSWORD], a.n[PASSWORD]);
        pw[a.n[PASSWORD]] = 0;
    }
    hf_text u{nullptr, 0};
    const int read = a.n[USER] > 0 ? read_item(&users, field(a, USER), &u) : HF_NOTFOUND;
    const bool known = read == HF_OK &&
                       attribute(u, user_item::HASH, hash, sizeof hash) &&
                       attribute(u, user_item::ACCOUNTS, accounts, sizeof accounts);
    hf_text_free(&u);
    const int match = pw_check(ok ? pw : "", known ? hash : decoy_hash());
    explicit_bzero(pw, sizeof pw);
    // A full pool that no pass can write (a full file system) is said as such, not as a wrong name.
    if (read == HF_IO && mon::wb_pass_failing()) {
        g_refused_why = IMAGE_LOGON_DISK_FAILING;
        return false;
    }
    ok = ok && known && match == 1;
    if (!ok) g_refused_why = IMAGE_LOGON_BAD_USER_OR_PASSWORD;
    ok = ok && may_use(accounts, a.p[ACCOUNT], a.n[ACCOUNT]);
    hf_text d{nullptr, 0};
    ok = ok && read_item(&sys, field(a, ACCOUNT), &d) == HF_OK && dptr_parse(d.p, d.n, md) == 0;
    hf_text_free(&d);
    if (!ok && !g_refused_why) g_refused_why = IMAGE_LOGON_BAD_ACCOUNT;
    return ok;
}

// The process's gate context frame made resident and kept there: the connect of the level that an
// accepted log-on starts does not read it in.
bool context_resident() {
    int rc = 0;
    buffer_header* h = mon::read_in(mon::ws(mon::pcb()->ctx_fid), &rc);
    if (!h) return false;
    h->lockf |= q4::kLockInMemory;
    mon::use_add(h, -1);
    return true;
}

// A refusal that names no user (answers that are not four fields, a session that could not start)
// is answered after the configured delay; a user's own tries take their turns (logon_guard.h).
void refusal_delay(const pinfo_t* pi) {
    const long ms = logon_delay_ms(pi);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

// Leaves the monitor: the run time's log-off takes over (it does not come back here).
[[noreturn]] void leave() {
    drop_group_hold();
    tape_session_end();
    // The session's files are no longer reachable from this process, nor the frames it kept.
    // The holds go first: a deleted file whose last hold was this session's is cleared then, which
    // may take the index table's frame again.
    if (hf_store* s = store()) {
        vm_holds_end(s);
        index_session_end(s);
    }
    set_account(nullptr);
    px_set_session(PX_RIGHT_REFUSED, nullptr);
    if (image_logon.refuse) image_logon.refuse();
    mon::retunix(0, 0);
}

}  // namespace

hf_store* store() { return load_root() ? vm_store(mon::ws(g_root.space_fid)) : nullptr; }

bool system_dict(file_ref* out) {
    if (!load_root()) return false;
    *out = file_of(g_root.system);
    return true;
}

bool users_file(file_ref* out) {
    if (!load_root()) return false;
    *out = file_of(g_root.users);
    return true;
}

bool file_registry(file_ref* out) {
    if (!load_root() || !g_root.files.base) return false;
    *out = file_of(g_root.files);
    return true;
}

// Hand-over entry of the log-on: the stacked answers of the process's start-up record.
int e_logon(const uint64_t*, int, int) {
    pinfo_t* pi = reinterpret_cast<pinfo_t*>(gmpcb.pinfo);
    answers a;
    file_ref md{};
    g_refused_why = IMAGE_LOGON_NOT_REFUSED;
    bool ok = pi && split(const_cast<char*>(pi->logon_input), &a);
    if (ok) {
        // The user's turn comes before its password is checked: parallel guesses are checked one
        // window after another.
        const logon_turn turn = logon_guard_enter(pi, a.p[USER], a.n[USER]);
        // Holds of an earlier session on this line belong to a process that is gone.
        if (hf_store* s = store()) vm_holds_end(s);
        ok = load_root() && a.n[ACCOUNT] > 0 && check(a, &md) && context_resident();
        // A line kept for a killed session's transaction, taken for want of a free one.
        if (store()) txn_settle_own();
        if (ok) set_session_names(a.p[USER], a.n[USER], a.p[ACCOUNT], a.n[ACCOUNT]);
        if (ok) set_session_rights(a.p[USER], a.n[USER]);
        wipe(&a);
        if (!ok || !image_logon.accept) {
            logon_guard_refused(turn);
            leave();
        }
        logon_guard_accepted(turn);
    }
    if (!ok || !image_logon.accept) {
        if (!g_refused_why) g_refused_why = IMAGE_LOGON_NOT_COMPLETED;
        refusal_delay(pi);
        leave();
    }
    set_account(&md);
    // Lines kept for killed processes' transactions are put back and freed for the log-ons to come.
    txn_settle_kept();
    // In the product the completion does not come back; a result is a completion that failed (no
    // level could be loaded or connected), which ends the session like a refusal.
    const int r = image_logon.accept();
    if (r < 0) {
        g_refused_why = IMAGE_LOGON_NOT_COMPLETED;
        refusal_delay(pi);
        leave();
    }
    return r;
}

// A process start needs nothing of the image yet.
int e_start(const uint64_t*, int, int) { return 0; }

// The cold start, run once a boot by line 0 before any log-on: the holds on files that sessions of
// earlier boots recorded name processes that are gone, and the transactions they left open are put
// back.
int e_cold_start(const uint64_t*, int, int) {
    if (hf_store* s = store()) {
        vm_holds_boot(s);
        txn_boot();
        index_session_end(s);
    }
    return 0;
}

// On a machine where no log-on and no read comes, the lines kept for processes gone in a transaction
// are put back by a helper of the signaler, on a line it borrowed for this alone.
// The signaler's helper runs this on a borrowed line and gives the line back without a log-off: what
// the putting back kept for a session is given back here, or its use counts would outlive the line
// (the index table's frame, which the first write of the session keeps resident, above all).
int e_settle_kept(const uint64_t*, int, int) {
    if (hf_store* s = store()) {
        txn_settle_kept();
        drop_group_hold();
        index_session_end(s);
    }
    return 0;
}

// An opcode without a routine, or an abort: the process cannot go on in this image.
int e_end(const uint64_t*, int, int) { leave(); }

namespace {

// The line's own PCB (the one the abort left for this debugger PCB) when its abort only
// interrupted it: a wake-up whose only news is a new terminal window, or the break key the monitor
// posted while the process was inside it (*brk set); 0 otherwise, or when the PCB cannot be looked at.
uint32_t interrupted_pcb(bool* brk) {
    const int16_t line = int16_t(gmpcb.line);
    if (line < 0) return 0;
    const uint32_t fid = uint32_t(mon::mcb()->pcb0_fid) + uint32_t(line);
    if (fid == mon::ws(mon::own_pib()->pcb_fid)) return 0;   // already on the line's PCB
    int rc = 0;
    buffer_header* h = mon::read_in(fid, &rc);
    if (!h) return 0;
    const PCB* pc = reinterpret_cast<const PCB*>(mon::buf_of(h));
    const bool window = pc->abort_code == q4::kEventWake && pc->abort_sub == q4::kWakeWindow;
    *brk = pc->abort_code == mon::SIG_BREAK;
    mon::use_add(h, -1);
    return window || *brk ? fid : 0;
}

}  // namespace

// An abort. A program that was computing when its terminal's window changed takes the wake-up as
// an abort; that is no reason to end the session: it goes on where it stopped. So does a process
// the break key met inside the monitor (a command that a program's EXECUTE runs, a write): the
// break becomes the running program's pending break. Any other abort ends the session.
int e_abort(const uint64_t*, int, int) {
    bool brk = false;
    const uint32_t fid = interrupted_pcb(&brk);
    if (!fid) leave();
    if (brk) break_to_program();
    mon::set_ws(mon::own_pib()->pcb_fid, fid);
    gmpcb.dsp[1] |= q4::kD1Reload;
    mon::dar();
    snu();
}

constexpr int DISCONNECT_OP_LOGOFF = gate::DISCONNECT_LOGOFF & 0xFF;

// Disconnect: the end of a level on which the command processor runs a cataloged program goes back
// to the command that started it, the item locks the program's level took released. Otherwise the
// log-off (operation 1) and the end of a host-program level (operation 0) both end the session,
// since this image has no command level to return to. The process's locks are released by the
// monitor as it leaves. A transaction boundary that the ending level (or the session) began and did
// not commit is rolled back first, while its items are still locked.
namespace {
int disconnect(int op) {
    if (op != DISCONNECT_OP_LOGOFF) {
        const int lv = mon::pcb()->level;
        txn_level_ended(lv);
        release_item_locks(lv);
        tcl::level_ended(lv);
    }
    txn_level_ended(0);
    release_item_locks();
    // The process's select lists belong to the session, not to a level: only the log-off ends them.
    if (op == DISCONNECT_OP_LOGOFF) lst::drop_all();
    leave();
}
}  // namespace

int r_disconnect_level(gate::disconnect_level_view, int, int op) { return disconnect(op); }
int r_disconnect_logoff(gate::disconnect_logoff_view, int, int op) { return disconnect(op); }

}  // namespace vr

extern "C" int image_account(uint32_t* md_mod, int32_t* md_base) {
    const file_ref* md = vr::account();
    if (!md) return 0;
    *md_mod = md->mod;
    *md_base = md->base;
    return 1;
}

// The names the log-on accepted, for WHO.
namespace vr {

namespace {
char g_user[128], g_account[128];

void keep(char* to, size_t cap, const char* from, size_t n) {
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(to, from, n);
    to[n] = 0;
}
}  // namespace

void set_session_names(const char* user, size_t user_n, const char* account, size_t account_n) {
    keep(g_user, sizeof g_user, user, user_n);
    keep(g_account, sizeof g_account, account, account_n);
}
const char* session_user() { return g_user; }
const char* session_account() { return g_account; }

}  // namespace vr
