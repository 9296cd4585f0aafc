// The slave's open-file table and its file and item handlers. The client names an open file by a
// small number (1 .. max_files) that KLOpen hands out; each number holds the run-time handles of the
// data section and of the dictionary. Every handler that names a file checks the number first
// (22005 not in use, 30099 not a normal open), then works through the host-program interface and
// answers with exactly one reply packet whose first value is the return code.
//
// Freed numbers go to the head of a free list, so they are handed out again last-freed first; the
// table only grows (doubling) and lives as long as the process. The run-time handles are ended by
// the run time's log-off, not here.
#include <cstdlib>
#include <cstring>
#include "api/api.h"
#include "api/files.h"
#include "api/handlers.h"
#include "runtime/cp.h"
#include "runtime/files.h"

FileControl* OpenFileTable = nullptr;
int max_files = 25;
int NextFileID = 0;

namespace {

// Lock flags of the item calls, as the client numbers them.
enum lock_flag { LF_READ = 1, LF_READ_REPORT = 2, LF_READ_LOCK = 3, LF_NOLOCK4 = 4, LF_KEEP = 5, LF_KEEP6 = 6 };
// Run-time read and write kinds.
enum rt_kind { KIND_PLAIN = 1, KIND_LOCK = 2, KIND_LOCK_REPORT = 3 };
// Run-time error numbers the handlers map.
constexpr int RT_NO_ITEM = CP_ERR_NO_ITEM;
// What the reads themselves answer for an item that is not there (READ, READV).
constexpr int READ_NOT_FOUND = fres::BAD_REQUEST, READV_NOT_FOUND = -1;
constexpr int RT_LOCKED = fres::LOCKED;
constexpr int RT_OPEN_BAD = fres::BAD_REQUEST;
constexpr int RT_OPEN_NONE = -1;
constexpr int OPEN_STATUS_FAILED = -99;
// Transaction keys of KLTransaction.
enum { TRANS_BEGIN = 1, TRANS_COMMIT = 2, TRANS_ROLLBACK = 3 };

void link_free(int from, int to) {
    for (int i = from; i <= to; ++i) {
        OpenFileTable[i].slot = i < to ? i + 1 : -1;
        OpenFileTable[i].OpenType = 0;
    }
}

// A request's file number checked; 0 when the answer has been sent.
int checked_file(int n) {
    if (!KLFileOpenCheck(n)) {
        api_send_status(API_E_BAD_FILENO);
        return 0;
    }
    if (OpenFileTable[n].OpenType != 1) {
        api_send_status(API_E_NOT_NORMAL_FILE);
        return 0;
    }
    return n;
}


void reply2(int rc, int status) {
    qzrpcdata d[2];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], status);
    api_send_reply(2, d);
}

void reply3n(int rc, int status, const char* text, int len) {
    qzrpcdata d[3];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], status);
    api_set_bytes(&d[2], text, len);
    api_send_reply(3, d);
}

void reply3(int rc, int status, const char* text) { reply3n(rc, status, text, int(std::strlen(text))); }

// A read's answer: the item or value whole, NULs included, when it was read; else no text.
void reply_read(int rc, int status, CPSTR text) {
    if (rc == 0) reply3n(rc, status, text->s, text->l);
    else reply3(rc, status, "");
}

void reply3i(int rc, int a, int b) {
    qzrpcdata d[3];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], a);
    api_set_int(&d[2], b);
    api_send_reply(3, d);
}

// The read kind of a lock flag; 0 for the flags answered as unsupported.
int read_kind(int flag) {
    switch (flag) {
    case LF_READ_REPORT: return KIND_LOCK_REPORT;
    case LF_READ_LOCK: return KIND_LOCK;
    case LF_NOLOCK4:
    case LF_KEEP: return 0;
    default: return KIND_PLAIN;
    }
}

// The write kind of a lock flag; 0 for the flags no write has (answered as unsupported, nothing
// written, rather than a success that wrote nothing).
int write_kind(int flag) {
    if (flag == 0 || flag == LF_READ) return KIND_PLAIN;
    if (flag == LF_KEEP || flag == LF_KEEP6) return KIND_LOCK;
    return 0;
}

// The file number `file` checked for a call on the item `id`: 0 once the answer has been sent. An
// id holding a NUL byte names no item the run time's ids can carry: it is refused (14005, in an
// answer of `values` values) rather than cut at the NUL, which would name another item.
int item_file(int file, klstring id, int values) {
    int n = checked_file(file);
    if (!n) return 0;
    if (id.len <= 0 || !std::memchr(id.text, 0, size_t(id.len))) return n;
    if (values == 3) reply3(API_E_ITEM_FAILED, 0, "");
    else if (values == 2) reply2(API_E_ITEM_FAILED, 0);
    else api_send_status(API_E_ITEM_FAILED);
    return 0;
}

// A string argument whole, NUL bytes included (an item's text may hold them).
CPSTR whole_arg(klstring k) {
    CPSTR s = k.len > 0 ? _CP_str_alloc(k.len) : nullptr;
    if (!s) return _CP_str_null;
    std::memcpy(s->s, k.text, size_t(k.len));
    return s;
}

// The last failed read found no item: the run time's number for it, or the read's own not-found.
bool no_item(bool v) { return _CP_errno == RT_NO_ITEM || _CP_errno == (v ? READV_NOT_FOUND : READ_NOT_FOUND); }

// The client code of a failed read: missing item, locked elsewhere, or another failure.
int read_failure(int reported, bool v) {
    if (no_item(v)) return API_E_NO_ITEM;
    // A waiting lock refused (its wait closed a cycle of waits) is "locked" like one that never waits.
    if (_CP_errno == RT_LOCKED) return API_E_LOCKED;
    return reported ? API_E_ITEM_FAILED : API_E_LOCKED;
}

// A read of kind `kind` into *item; 0 or the client code of its failure, *status as KLRead shows it.
int do_read(int fd, int kind, CPSTR id, CPSTR* item, int attr, bool v) {
    int reported = 1;
    int* found = kind == KIND_LOCK_REPORT ? &reported : nullptr;
    int r = v ? _CP_readv(kind, item, fd, id, attr, found) : _CP_read(kind, item, fd, id, found);
    return r < 0 ? read_failure(reported, v) : 0;
}

}  // namespace

void InitOpenFileTable(void) {
    OpenFileTable = static_cast<FileControl*>(calloc((size_t)max_files + 1, sizeof(FileControl)));
    if (!OpenFileTable) return;
    link_free(1, max_files);
    NextFileID = 1;
}

int GetNextFileID(void) {
    if (NextFileID == -1) {
        int grown = 2 * max_files;
        FileControl* t = static_cast<FileControl*>(realloc(OpenFileTable, sizeof(FileControl) * ((size_t)grown + 1)));
        if (!t) return -1;
        OpenFileTable = t;
        std::memset(&t[max_files + 1], 0, sizeof(FileControl) * (size_t)max_files);
        link_free(max_files + 1, grown);
        NextFileID = max_files + 1;
        max_files = grown;
    }
    int n = NextFileID;
    NextFileID = OpenFileTable[n].slot;
    return n;
}

int KLFileOpenCheck(int n) {
    return OpenFileTable && n >= 1 && n <= max_files && OpenFileTable[n].OpenType != 0;
}

extern "C" {

void KLOpen(const api_req::KLOpen& r) {
    char* name = nullptr;
    if (api_str_copy(r.name, &name) != 0 || !name) {
        reply3i(API_E_NOMEM, 0, 0);
        return;
    }
    bool dict = r.dict != 0;
    CPSTR section = _CP_mkstr(dict ? "dict" : "data"), fname = _CP_mkstr(name);
    int fd = -1;
    if (_CP_open(&fd, section, fname) < 0) {
        int rc = _CP_errno == RT_OPEN_BAD ? API_E_OPEN_RT2 : _CP_errno == RT_OPEN_NONE ? API_E_OPEN_RT1 : API_E_OPEN_FAILED;
        reply3i(rc, OPEN_STATUS_FAILED, 0);
    } else {
        if (!OpenFileTable) InitOpenFileTable();
        int n = OpenFileTable ? GetNextFileID() : -1;
        if (n < 0) {
            _CP_close(fd);
            reply3i(API_E_NOMEM, 0, 0);
        } else {
            FileControl* fc = &OpenFileTable[n];
            fc->fd = fd;
            fc->dict_fd = -1;
            if (!dict) {
                CPSTR d = _CP_mkstr("dict");
                int dfd = -1;
                if (_CP_open(&dfd, d, fname) >= 0) fc->dict_fd = dfd;
                _CP_str_free(d);
            }
            strncpy(fc->filename, name, sizeof fc->filename - 1);
            fc->filename[sizeof fc->filename - 1] = 0;
            fc->OpenType = 1;
            reply3i(0, 0, n);
        }
    }
    _CP_str_free(section);
    _CP_str_free(fname);
    free(name);
}

void KLClose(const api_req::KLClose& r) {
    int n = checked_file(r.file);
    if (!n) return;
    FileControl* fc = &OpenFileTable[n];
    _CP_close(fc->fd);
    if (fc->dict_fd != -1) _CP_close(fc->dict_fd);
    fc->slot = NextFileID;
    NextFileID = n;
    fc->OpenType = 0;
    api_send_status(0);
}

void KLClearFile(const api_req::KLClearFile& r) {
    int n = checked_file(r.file);
    if (!n) return;
    int fd = OpenFileTable[n].fd;
    if (_CP_filelock(fd) < 0) {
        api_send_status(API_E_LOCKED);
        return;
    }
    // Another session's lock of an item (its transaction's) refuses the clear as a lock of the file does.
    int rc = _CP_clearfile(fd) < 0 ? (_CP_errno == RT_LOCKED ? API_E_LOCKED : API_E_ITEM_FAILED) : 0;
    _CP_fileunlock(fd);
    api_send_status(rc);
}

void KLRead(const api_req::KLRead& r) {
    CPSTR id = api_cpstr(r.id);
    int n = item_file(r.file, r.id, 3);
    if (n) {
        int kind = read_kind(r.lock);
        CPSTR item = _CP_str_null;
        int rc = kind ? do_read(OpenFileTable[n].fd, kind, id, &item, 0, false) : API_E_UNSUPPORTED;
        // A read that succeeded answers Status 0: the interface leaves _CP_errno as the last failure
        // set it, and an earlier read's "no item" is no part of this one's answer.
        int status = rc == API_E_LOCKED ? RT_LOCKED : 0;
        reply_read(rc, status, item);
        _CP_str_free(item);
    }
    _CP_str_free(id);
}

void KLReadv(const api_req::KLReadv& r) {
    CPSTR id = api_cpstr(r.id);
    int n = item_file(r.file, r.id, 3);
    if (n) {
        int kind = read_kind(r.lock);
        int attr = r.attr;
        CPSTR value = _CP_str_null;
        int rc = kind ? do_read(OpenFileTable[n].fd, kind, id, &value, attr, true) : API_E_UNSUPPORTED;
        // With no value read, attribute 0 answers the id itself.
        if (rc != 0 && attr == 0) reply3n(rc, 0, id->s, id->l);
        else reply_read(rc, 0, value);
        _CP_str_free(value);
    }
    _CP_str_free(id);
}

// A write of the whole item (attr < 0, KLWrite) or of attribute attr (KLWritev).
static void write_common(int file, int lock, klstring id_arg, klstring text, int attr) {
    CPSTR id = api_cpstr(id_arg);
    CPSTR item = whole_arg(text);
    int n = item_file(file, id_arg, 2);
    if (n) {
        int kind = write_kind(lock);
        int rc = API_E_UNSUPPORTED;
        if (kind) {
            rc = 0;
            int fd = OpenFileTable[n].fd;
            int r = attr >= 0 ? _CP_writev(kind, item, fd, id, attr) : _CP_write(kind, item, fd, id);
            if (r < 0) rc = _CP_errno == RT_LOCKED ? API_E_LOCKED : API_E_ITEM_FAILED;
        }
        // A failed write's Status is the run time's number for it (a full disk, a refused update),
        // so that the client can tell the causes that share 14005 apart.
        reply2(rc, rc == API_E_ITEM_FAILED ? _CP_errno : 0);
    }
    _CP_str_free(item);
    _CP_str_free(id);
}

void KLWrite(const api_req::KLWrite& r) {
    write_common(r.file, r.lock, r.id, r.item, -1);
}

void KLWritev(const api_req::KLWritev& r) {
    write_common(r.file, r.lock, r.id, r.attrtext, r.attr);
}

void KLDelete(const api_req::KLDelete& r) {
    CPSTR id = api_cpstr(r.id);
    int n = item_file(r.file, r.id, 2);
    if (n) {
        int fd = OpenFileTable[n].fd;
        int kind = r.lock == LF_READ_LOCK ? KIND_LOCK : KIND_LOCK_REPORT;
        CPSTR item = _CP_str_null;
        int reported = 1;
        int rc = 0, status = 0;
        if (_CP_read(kind, &item, fd, id, kind == KIND_LOCK_REPORT ? &reported : nullptr) < 0) {
            if (no_item(false)) {
                _CP_release(fd, id);
                rc = API_E_NO_ITEM;
            } else {
                rc = API_E_ITEM_FAILED;
            }
            status = _CP_errno;
        } else if (_CP_delete_item(fd, id) < 0) {
            rc = API_E_ITEM_FAILED;
            status = _CP_errno;
        }
        _CP_str_free(item);
        reply2(rc, status);
    }
    _CP_str_free(id);
}

void KLRecordLock(const api_req::KLRecordLock& r) {
    CPSTR id = api_cpstr(r.id);
    int n = item_file(r.file, r.id, 2);
    if (n) {
        int type = r.locktype;
        int kind = type == LF_READ_REPORT ? KIND_LOCK_REPORT : type == LF_READ_LOCK ? KIND_LOCK : 0;
        CPSTR item = _CP_str_null;
        int rc = kind ? do_read(OpenFileTable[n].fd, kind, id, &item, 0, false) : API_E_UNSUPPORTED;
        _CP_str_free(item);
        reply2(rc, 0);
    }
    _CP_str_free(id);
}

void KLRelease(const api_req::KLRelease& r) {
    if (r.all != 0) {
        api_send_status(_CP_release_all() < 0 ? -1 : 0);
        return;
    }
    CPSTR id = api_cpstr(r.id);
    int n = item_file(r.file, r.id, 1);
    if (n) {
        _CP_release(OpenFileTable[n].fd, id);
        api_send_status(0);
    }
    _CP_str_free(id);
}

void KLFileLock(const api_req::KLFileLock& r) {
    int n = checked_file(r.file);
    if (!n) return;
    reply2(_CP_filelock(OpenFileTable[n].fd) < 0 ? API_E_LOCKED : 0, 0);
}

void KLFileUnlock(const api_req::KLFileUnlock& r) {
    int n = checked_file(r.file);
    if (!n) return;
    reply2(_CP_fileunlock(OpenFileTable[n].fd) < 0 ? -1 : 0, 0);
}

void KLTransaction(const api_req::KLTransaction& r) {
    int key = r.transkey;
    int rc = 0;
    if (key == TRANS_BEGIN) _CP_trans(TRANS_BEGIN, 0, _CP_str_null);
    else if (key == TRANS_COMMIT) rc = _CP_trans(TRANS_COMMIT, 0, _CP_str_null) < 0 ? API_E_TRANS_OP2 : 0;
    else if (key == TRANS_ROLLBACK) rc = _CP_trans(TRANS_ROLLBACK, 0, _CP_str_null) < 0 ? API_E_TRANS_OP3 : 0;
    else rc = API_E_TRANS_KEY;
    api_send_status(rc);
}

// Calls this slave answers as unsupported, with the shape of their answers.
void KLCloseSeq(const api_req::KLCloseSeq&) { api_send_status(API_E_UNSUPPORTED); }
void KLFileInfo(const api_req::KLFileInfo&) { reply2(API_E_UNSUPPORTED, 0); }
void KLOpenSeq(const api_req::KLOpenSeq&) { reply3i(API_E_UNSUPPORTED, 0, 0); }
void KLReadBlk(const api_req::KLReadBlk&) { reply3(API_E_UNSUPPORTED, 0, ""); }
void KLReadSeq(const api_req::KLReadSeq&) { reply3(API_E_UNSUPPORTED, 0, ""); }
void KLRecordLocked(const api_req::KLRecordLocked&) { reply3i(API_E_UNSUPPORTED, 0, 0); }
void KLSeek(const api_req::KLSeek&) { api_send_status(API_E_UNSUPPORTED); }
void KLTimeOut(const api_req::KLTimeOut&) { api_send_status(API_E_UNSUPPORTED); }
void KLTrans(const api_req::KLTrans&) { reply3(API_E_UNSUPPORTED, 0, ""); }
void KLWeofSeq(const api_req::KLWeofSeq&) { api_send_status(API_E_UNSUPPORTED); }
void KLWriteBlk(const api_req::KLWriteBlk&) { reply2(API_E_UNSUPPORTED, 0); }
void KLWriteContinue(const api_req::KLWriteContinue&) { api_send_status(API_E_UNSUPPORTED); }
void KLWriteSeq(const api_req::KLWriteSeq&) { reply2(API_E_UNSUPPORTED, 0); }

}  // extern "C"
