// Shared by the image's routine files only: how a routine reads its operands from cp_args, hands text
// back in the caller's string variable, and names the item locks of a file. Not a public interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "image/store/hfile.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/locks.h"
#include "monitor/gate/vroutine.h"
#include "q4/file_ref.h"
#include "q4/sdata.h"

namespace vr {

// A routine takes its code's view (int r_read(gate::read_view v, int count, int op), v.id() ...,
// monitor/gate/gate_calls.h) and reads its operands only through it, never by position.

// The text of the string in a caller's variable (empty for a null variable or string).
struct text {
    const uint8_t* p;
    size_t n;
};
text text_of(sdata_t** v);

// Stores n bytes in the caller's variable: its block is reused when it is not STATIC and has room,
// else released and replaced by a new VAR block; an empty text becomes the static empty string.
void store_text(sdata_t** v, const uint8_t* p, size_t n);

// The machine's frame store with the overflow space of the image (null before the image is found).
hf_store* store();

// A file reference a routine may use: groups of this store. HF_BADFILE otherwise.
int check_file(const file_ref* fr);

// The item lock of an item of fr (the file named by its first group and modulo word).
ilock_key item_key(const file_ref* fr, const uint8_t* id, size_t n);
// The file's own lock: the empty id (which no item has) in the file's first group; a release by this
// key frees that lock alone, never an item lock of the file.
ilock_key file_key(const file_ref* fr);
// Takes it at the routine's level: 0, or -5 when another process holds it and wait is false. With
// wait, sleeps 50 ms between tries until it is free, its wait recorded for the deadlock check: -5
// when the wait closes a cycle of waits that this process is to break.
int take_item_lock(const file_ref* fr, const uint8_t* id, size_t n, bool wait);
// Waits (as take_item_lock, -5 on a lost cycle) until no other process holds the item's lock.
int await_item_lock(const file_ref* fr, const uint8_t* id, size_t n);
// Frees the caller's own lock of the item at its level or deeper (none when another holds it).
void free_item_lock(const file_ref* fr, const uint8_t* id, size_t n);

// A clear or deletion of a file (CLEAR-FILE, DELETE-FILE, CLEARFILE, SQL's DROP TABLE) takes the file's
// own lock first, without waiting: no other process may then lock an item of it, and none holds one
// (an open transaction's item or whole-file lock above all, whose rollback would otherwise bring
// back items into a file cleared meanwhile). HF_OK with *taken set when this call took it (give it
// back with file_clear_unlock), HF_LOCKED while another process holds a lock of the file.
int file_clear_lock(const file_ref* fr, bool* taken);
void file_clear_unlock(const file_ref* fr, bool taken);

// Releases every item lock of the caller taken at level from_level or deeper, except the numbered
// execution locks (RELEASE without id: every level).
void release_item_locks(int from_level = 0);
// The group held by a direct read, released (log-off, a new hold). False when the hold was a plain
// read's snapshot and the group changed meanwhile (what was read from it is not to be used).
bool drop_group_hold();

// The file of the account named name (its dictionary when dict): HF_OK and *out, or the layer's
// result (HF_NOTFOUND when the account names no such file).
int open_named(bool dict, text name, file_ref* out);
// The whole text of an item (HF_OK, *out to be freed with hf_text_free), or the layer's result: the
// one read of an item for the routines, the verbs and the log-on, made again while a group lock is
// held elsewhere; a reference this session may not use answers as check_file does, an id no item can
// have HF_NOTFOUND.
int read_item(const file_ref* fr, text id, hf_text* out);
// The file this process read an item from last (read_item, the direct read's group hold): kept by
// note_read; last_read_items estimates its items from a few of its groups, -1 when no file was read
// or its groups cannot be read (the size exit U65).
void note_read(const file_ref* fr);
long last_read_items();
// Whole items of a file, each call run again while a group lock is held elsewhere (no item locks):
// write and delete; the hashed files' codes.
int item_write(const file_ref* fr, text id, text item);
int item_delete(const file_ref* fr, text id);
// Every item of the file deleted (CLEARFILE without the item locks); the hashed files' code.
int file_clear(const file_ref* fr);
// The journal of the process's open transaction boundary (routines/txn.cpp). The boundary belongs to
// the level (__level) that began it: begin, commit and rollback answer 1, or 0 when refused (a deeper
// level's, while the boundary is open; a rollback that could not put every item back). The item's
// text before the boundary's first write or delete of it is kept by that change itself: the caller,
// holding the item's lock (which stays with the boundary), fills a txn_keeper (txn_keeper_for)
// and hands its hook to the hashed files' write or delete, which give it the old text from the group
// they load, before anything is written; when it cannot be kept the change is not made (HF_NOMEM).
// A keeper txn_keeper_none fills has no keep (txn_hook null, unless the boundary holds the file
// whole: then the hook carries its hold number, hf_before.held); the keep of an item the boundary
// has an image of already keeps nothing. txn_holds tells whether the boundary holds the item (its lock is the boundary's, which
// RELEASE leaves alone); txn_holds_lock the same for a lock's key (an id cut to the key's bytes).
// The end of the level that began the boundary, or the log-off, rolls it back (txn_level_ended).
bool txn_open();
int txn_begin();
int txn_commit();
int txn_rollback();
void txn_level_ended(int level);
// A rollback that could not finish (an item that could not be written back, no pass that could hold
// the put-back: a full or failing disk) keeps the boundary whole, its images, file and locks, and is
// made again at the next call of these and at the session's end; meanwhile nothing commits it
// (txn_commit answers 0) and txn_owed is true.
bool txn_owed();
// The end of the process's session, however it comes (a log-off, a request to end, the client gone,
// an abort): what it has not committed is put back before its locks go. 1 done (or nothing to do);
// 0 it could not be done here (the process was cut in the middle of an update, or the put-back
// cannot be written now): the process then leaves its line as a killed one does, the locks and the
// line's file kept, and the machine puts the transaction back (txn_settle_line).
int txn_session_end();
struct txn_keeper {
    hf_before hook;
    const file_ref* fr;
    text id;
    uint32_t hash;   // the id's in the boundary's image table
    bool kept;   // the item has its image: a change run again hands the text again and keeps nothing
};
void txn_keeper_none(txn_keeper* k);
void txn_keeper_for(txn_keeper* k, const file_ref* fr, text id);
inline const hf_before* txn_hook(const txn_keeper* k) { return k->hook.keep || k->hook.held ? &k->hook : nullptr; }
bool txn_holds(const file_ref* fr, text id);
bool txn_holds_lock(uint32_t file1, uint32_t file2, const uint8_t* id, int idlen);
// A file the boundary holds whole (monitor/locks.h IL_WHOLE_FILE) in place of its items' locks:
// txn_hold_file records one whose lock was just granted (false when no boundary is open or it
// holds as many as it can: the caller gives the lock back); txn_holds_file tells whether the
// boundary holds fr so (its items need no lock of their own); drop of the boundary releases them.
bool txn_hold_file(const file_ref* fr);
bool txn_holds_file(const file_ref* fr);
// Whether the open boundary holds an image of any item of fr, or fr whole: a file whose frames went
// back while it does would take its rollback's put-back into frames another file may own.
bool txn_holds_any(const file_ref* fr);
// The number of the boundary's hold of fr (0: it holds none): one per grant, never again in the
// process, so a write may go by what an earlier write of the same hold left (hf_before.held).
uint64_t txn_file_hold(const file_ref* fr);
// A gone process's transaction: the line the machine kept for it (q4::kPidTxKept) has its items put
// back from the line's file, its item locks released and is freed. txn_settle_line: true when
// this call did it (the caller asks for its lock again). txn_settle_kept: every kept line (one
// load when there is none). txn_settle_own: the kept line a log-on took for want of a free one
// (its PIB tx_pid minus the process's pid), put back before the session uses it (false: not yet,
// it is tried again at the session's end). txn_boot: what
// the files of the last boot still hold, put back before any log-on.
bool txn_settle_line(int line);
// Whether another live process is taking back the line of a gone holder or putting its transaction
// back right now: the holder's locks are then the machine's own work in hand, not a live session's.
bool txn_line_settling(int line);
void txn_settle_kept();
bool txn_settle_own();
void txn_boot();
// ACCESS(n) and ACCESS(n) = value of the query processor's working values (routines/access.cpp).
int r_access_get(gate::access_get_view v, int count, int op);
int r_access_set(gate::access_set_view v, int count, int op);
// The working values a query command's subroutines read and set by ACCESS: qp_push makes a new,
// empty table the one in force (the table before it kept in the frame), qp_pop frees it and puts the
// one before it back; the qp_put_* calls fill the table in force (routines/access.cpp).
struct qp_frame {
    void* outer;
    void* table;   // null when there was no memory: the table before it stays in force
};
void qp_push(qp_frame* f);
void qp_pop(qp_frame* f);
bool qp_put_text(int n, const uint8_t* p, size_t len);
void qp_put_number(int n, int32_t v);
void qp_put_file(int n, const file_ref* f);
// The subroutine server's requests (tcl_query.cpp): the next call correlative's subroutine and value,
// and the value it hands back.
int r_qp_wait(gate::qp_wait_view v, int count, int op);
int r_qp_result(gate::qp_result_view v, int count, int op);
// The system dictionary (one item per account), false before the image is found.
bool system_dict(file_ref* out);
// The registry of the machine's files (image/store/registry.h), false when the image keeps none.
bool file_registry(file_ref* out);
// HF_OK when the session may use the file a D-pointer names: a file the machine made, with the words
// it was made with, of the SYSTEM account only for a session of that account, of the SQL catalog
// (freg::CATALOG) only for the engine's catalog access (catalog_access) or a session of SYSTEM, and
// of an ordinary account only for a session of that account or of SYSTEM; else HF_REFUSED.
int file_allowed(const file_ref* fr);
// A D-pointer's text read into *out: HF_OK, HF_BADITEM when the text is none, HF_REFUSED when the
// session may not use the file (file_allowed).
int dptr_target(const uint8_t* t, size_t n, file_ref* out);
// A new file of `modulo` groups (updates permitted), registered with the owner (and account) of the
// master dictionary or dictionary that is to name it; dropping a file's name drops its entry (forget_file). Its groups
// stay listed in flight until the caller, once a name reaches the file (or unmake_file), calls
// vm_unnamed_done: a process killed between leaves the file to the next start's repair.
int make_file(uint32_t modulo, const file_ref* owner_md, file_ref* out);
// Undoes make_file for a file no name leads to yet (its maker failed further on): its frames go back.
int unmake_file(const file_ref* fr);
// A new file of the SQL catalog (registry owner freg::CATALOG), kept in flight as make_file's; an
// existing one registered with another owner is given that owner (mark_catalog_file).
int make_catalog_file(uint32_t modulo, file_ref* out);
void mark_catalog_file(const file_ref* fr);
// Whether the session's account is SYSTEM's.
bool account_is_system();
// The account the registry gives the session's files (freg::kShared when it gives them none).
uint32_t session_files_account();
int forget_file(const file_ref* fr);

// The account the process logged on to (its master dictionary), null before a log-on.
void set_account(const file_ref* md);
const file_ref* account();
// The user and account names of the session (empty before a log-on), for WHO.
void set_session_names(const char* user, size_t user_n, const char* account, size_t account_n);
const char* session_user();
const char* session_account();
// The session's host right (vmhost/hostfn.h) from the user's item of the users file (attribute
// user_item::RIGHTS holds "HOST" among its values): set by the log-on for the accepted user and the
// account (session_account), taken back by the end of the session.
void set_session_rights(const char* user, size_t user_n);
// The users file, false before the image's root is read.
bool users_file(file_ref* out);
// True while the SQL catalog program, or the SQL engine's own opening of the catalog, runs: the
// catalog's files (registry owner freg::CATALOG) are followed only then (file_allowed).
bool catalog_access();
void set_catalog_program(bool on);

// The routines, one per (function, operation) row of the registration table (register.cpp), each
// taking its code's view: the row, gate::receiver<CODE, routine>, compiles for no other.
int r_open(gate::open_view v, int count, int op);
int r_close(gate::close_view v, int count, int op);
int r_open_holder(gate::open_holder_view v, int count, int op);
int r_read(gate::read_view v, int count, int op);
int r_readu(gate::readu_view v, int count, int op);
int r_readv(gate::readv_view v, int count, int op);
int r_readvu(gate::readvu_view v, int count, int op);
int r_write(gate::write_view v, int count, int op);
int r_writeu(gate::writeu_view v, int count, int op);
int r_writev(gate::writev_view v, int count, int op);
int r_writevu(gate::writevu_view v, int count, int op);
int r_delete(gate::delete_view v, int count, int op);
int r_clearfile(gate::clearfile_view v, int count, int op);
int r_release(gate::release_view v, int count, int op);
int r_release_all(gate::release_all_view v, int count, int op);
int r_item_held(gate::item_held_view v, int count, int op);
int r_lock(gate::lock_view v, int count, int op);
int r_unlock_all(gate::unlock_all_view v, int count, int op);
int r_filelock(gate::filelock_view v, int count, int op);
int r_filelock_rows(gate::filelock_rows_view v, int count, int op);
int r_fileunlock(gate::fileunlock_view v, int count, int op);
int r_group_hold(gate::group_hold_view v, int count, int op);
int r_group_release(gate::group_release_view v, int count, int op);
int r_frame_attach(gate::frame_attach_view v, int count, int op);
int r_trans(gate::trans_view v, int count, int op);
int r_writex(gate::writex_view v, int count, int op);
int r_root(gate::root_view v, int count, int op);
int r_key(gate::key_pos_view v, int count, int op);
int r_settings(gate::level_settings_view v, int count, int op);
int r_disconnect_level(gate::disconnect_level_view v, int count, int op);
int r_disconnect_logoff(gate::disconnect_logoff_view v, int count, int op);
// The conversion processor (routines/conv.cpp): input and output conversions, conversions with an item.
int r_iconv(gate::iconv_view v, int count, int op);
int r_oconv(gate::oconv_view v, int count, int op);
int r_item_conv(gate::item_conv_view v, int count, int op);
// DATE(), TIME() and TIMEDATE() (routines/conv.cpp): the machine's clock, the host's local time moved by
// the machine's clock offset, read afresh through the monitor. DATE: today's internal day number;
// TIME: the seconds past midnight; TIMEDATE (&result): "HH:MM:SS DD MMM YYYY", status 0.
int r_date(gate::date_view v, int count, int op);
int r_time(gate::time_view v, int count, int op);
int r_timedate(gate::timedate_view v, int count, int op);
// TIMEDATE()'s text for a day number and seconds past midnight into out (24 bytes); its length.
int timedate_text(uint32_t day, int32_t secs, char* out);
// The u-command routine (routines/ucmd.cpp): host files and processes, one routine per sub-function.
int r_uclose(gate::uclose_view v, int count, int op);
int r_ucreate(gate::ucreate_view v, int count, int op);
int r_udelete(gate::udelete_view v, int count, int op);
int r_uerror(gate::uerror_view v, int count, int op);
int r_uexecute(gate::uexecute_view v, int count, int op);
int r_ulock(gate::ulock_view v, int count, int op);
int r_ulseek(gate::ulseek_view v, int count, int op);
int r_umessage_line(gate::umessage_line_view v, int count, int op);
int r_umessage_proc(gate::umessage_proc_view v, int count, int op);
int r_uopen(gate::uopen_view v, int count, int op);
int r_uread(gate::uread_view v, int count, int op);
int r_ureadline(gate::ureadline_view v, int count, int op);
int r_usystem(gate::usystem_view v, int count, int op);
int r_uwrite(gate::uwrite_view v, int count, int op);
int r_uwaitfor(gate::uwaitfor_view v, int count, int op);
int r_load(gate::load_view v, int count, int op);
// The loader's work for a program name (no leading "_"): the account's cataloged program of that name
// loaded through the program cache, the seven result words in block; 0, or -1 not cataloged, -2 a
// damaged catalog item, -3 no memory (routines/load.cpp).
int load_cataloged(const char* name, int64_t* block);
// The program cache's key of the account's program of that name (the account's file base in eight
// hexadecimal digits, then the name) into out, which holds room bytes (routines/load.cpp).
void cache_key(const char* name, char* out, size_t room);
// The SQL catalog program (routines/sqlcat.cpp): &table names, &change rows, &message, &argument.
int r_sql_catalog(gate::sql_catalog_view v, int count, int op);
// The tape statements (routines/tape.cpp): READT/READTX, WRITET/WRITETX, REWIND and WEOF on the unit the
// process attached.
int r_readt(gate::tape_readt_view v, int count, int op);
int r_writet(gate::tape_writet_view v, int count, int op);
int r_rewind(gate::tape_rewind_view v, int count, int op);
int r_weof(gate::tape_weof_view v, int count, int op);
// Gives the attached tape unit back at the end of the session, its buffered records written out.
void tape_session_end();
int e_start(const uint64_t* a, int count, int op);
int e_cold_start(const uint64_t* a, int count, int op);
// The signaler's helper on a line it borrowed: every kept line put back (txn_settle_kept).
int e_settle_kept(const uint64_t* a, int count, int op);
int e_logon(const uint64_t* a, int count, int op);
int e_end(const uint64_t* a, int count, int op);
[[noreturn]] int e_abort(const uint64_t* a, int count, int op);

// The named variables a process's programs share (routines/uvars.cpp), reached by the output
// conversion's user exit 91: "name" AM "value" sets one (an empty value removes it), "name" VM
// removes it, the bare name gives its value (empty when unset). The conversion's status.
int user_vars(const std::string& value, std::string* out);
bool user_vars_code(const std::string& code);

}  // namespace vr
