// The SQL catalog program of the image: the one writer of the SQL catalog (file TABLES of account
// SQL, made with the account on first use) and of the dictionaries and files of SQL tables. The
// engine describes each change as the table's names and a list of change rows (their values listed
// in sql/catalog/sqlcatalog.h, their kinds, actions and operations named in q4/sqlcat_change.h);
// this routine carries it out and answers a message number (empty: done) and its argument.
//
// A table's catalog entry has the id "SQLNAME;ACCOUNT" and the layout the engine's description
// reader takes (sql/catalog/sqldesc.h): names, retrieve types, attribute numbers, defaults,
// nullability, type codes, precisions and scales per column; constraint types and column sets in 21
// and 22 with their names in 27; indexes in 23 (names), 24 (column sets) and 26 (1 for UNIQUE: the
// index's columns are also a UNIQUE constraint of 21, named after the index, which the engine's row
// writer enforces).
// A foreign key (type 7) also names, at its place in 28, the catalog id of the table it refers to and,
// in 29, that table's columns it matches (its primary key when the statement names none), both
// checked when the key is declared; a rule added by ALTER must be kept by the table's rows.
// A nested table (a nested key, type 3, naming its parent in 28) has no file of its own: its rows are
// the values of multivalued attributes of its parent's items, its nested key is the parent's item id
// and each other column is the parent's column of the same name, which the parent's entry then marks
// as divided into values (its delimiter set, attribute 9, is VALUE_LEVEL: the engine shows every value
// of it in the parent's rows). Dropping it removes only its entry; it is not altered (its columns are
// changed in the parent).
// A rule checked over a nested table's existing rows (a UNIQUE index) takes each value row of an
// item as a row. Dropping a table also drops what names it in other entries (the foreign keys that
// refer to it, the tables nested in it), so no entry is left naming a table that is gone.
// Attribute 5 is the table's column list (its column names in order, separated by commas), which the
// engine expands for "*" and for INSERT without a column list. The first primary-key column is the
// item id (attribute number 0, retrieve type 0), and a new primary key of a table that is not nested
// has that one column; every other column gets the next free attribute number (retrieve type 2) and
// an attribute definition item in the dictionary.
//
// Every file reached through a D-pointer (the catalog, the account's master dictionary, the table's
// dictionary and data) is held for the session before it is written (vm_hold, as OPEN does), and
// its name is followed again once held: a DELETE-FILE running at the same time then either sees
// the hold and keeps the frames, or has removed the name and the change answers that it failed.
// DROP TABLE gives the dropped file's frames back as DELETE-FILE does.
//
// A change is checked whole before anything is written; a refused change writes nothing. No routine
// keeps an object with a destructor across a call that leaves the monitor (none here does).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/store/dptr.h"
#include "image/routines.h"
#include "image/store/vmstore.h"
#include "image/store/index.h"
#include "image/routines/common.h"
#include "q4/sdata.h"
#include "q4/sqlcat_change.h"

namespace vr {

namespace {

using strings = std::vector<std::string>;

const char AM = char(mk::AM), VM = char(mk::VM), SVM = char(mk::SVM);

// The account that holds the catalog (its file TABLES).
const char kCatalogAccount[] = "SQL";

// Messages of the catalog program.
enum {
    M_NO_TABLE = 3,        // the table is not in the catalog
    M_NOT_CATALOGUED = 66, // a file of the account with no catalog entry (SQL reads it through its dictionary)
    M_BAD_CHANGE = 26,     // the change rows do not make sense
    M_CATALOG = 18,        // the catalog or a file cannot be read or written
    M_REFUSED = 25,        // the database refused the change: the disk has no free frame for it
    M_EXISTS = 40,         // the table (or index, or column) exists already
    M_NOT_IMPLEMENTED = 98,
    M_UNKNOWN_COLUMN = 15, // a constraint or index names a column the table does not have
    M_DUPLICATES = 48,     // a UNIQUE index over rows that repeat a value
    M_LIST_LENGTHS = 14,   // a foreign key's columns and the columns it refers to differ in number
    M_NOT_FILLED = 70,     // a NOT NULL column added over rows that leave it empty
    M_NO_PARENT = 47,      // a foreign key added over rows that name no row of the table it refers to
    M_LOCKED = 475,        // another session holds a lock in the table's file (its transaction's)
};

enum {
    A_SQLNAME = 1, A_ACCOUNT, A_FILE, A_TYPE, A_MACRO, A_NAMES, A_RETRIEVE, A_ORDINALS, A_DELIMS, A_DEFAULTS,
    A_NULLABLE, A_TYPES, A_PRECS, A_SCALES, A_TSCALES, A_OCONVS, A_CORRS,
    A_CTYPES = 21, A_CSETS = 22, A_INAMES = 23, A_ISETS = 24, A_NOPRIMARY = 25, A_IUNIQUE = 26, A_CNAMES = 27,
    A_RTABLES = 28, A_RSETS = 29, A_LAST = 29,
};
constexpr uint32_t kDictModulo = 1, kDataModulo = 11;
// Retrieve types of attribute 7: the item id, a controlling attribute, an attribute, another name.
const char* const RT_ITEM_ID = "0";
const char* const RT_CONTROLLING = "1";
const char* const RT_ATTRIBUTE = "2";
// A column's delimiter set: the level whose marks divide its values (2, value marks), empty for one.
const char* const VALUE_LEVEL = "2";
const char* const RT_SYNONYM = "3";

strings split(const std::string& s, char mark) {
    strings r;
    if (s.empty()) return r;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(mark, start);
        r.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return r;
        start = p + 1;
    }
}
std::string join(const strings& v, char mark) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) r += mark;
        r += v[i];
    }
    return r;
}
std::string at(const strings& v, size_t i) { return i < v.size() ? v[i] : std::string(); }
int num(const std::string& s) { return std::atoi(s.c_str()); }
// A change row's kind (its value 1), its action or operation (value 2) and the table row's modulo
// (value 3), the values held 0-based here.
enum { V_KIND = 0, V_ACTION = 1, V_MODULO = 2 };
int row_kind(const strings& v) { return num(at(v, V_KIND)); }
int row_action(const strings& v) { return num(at(v, V_ACTION)); }
text t_of(const std::string& s) { return text{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// One column of a table as the catalog keeps it.
struct column {
    std::string name, retrieve, ordinal, delim, def, nullable, type, prec, scale, tscale, oconv, corr;
};

// The catalog entry of one table, split into its parts.
struct entry {
    std::string sqlname, account, file, type = "1", macro, noprimary = "0";
    std::vector<column> cols;
    strings ctypes, csets, cnames, rtables, rsets, inames, isets, iunique;

    int find(const std::string& n) const {
        for (size_t i = 0; i < cols.size(); ++i)
            if (upper(cols[i].name) == upper(n)) return int(i);
        return -1;
    }
    int next_ordinal() const {
        int m = 0;
        for (auto& c : cols) m = num(c.ordinal) > m ? num(c.ordinal) : m;
        return m + 1;
    }
    std::string text() const {
        strings a(A_LAST);
        a[A_SQLNAME - 1] = sqlname;
        a[A_ACCOUNT - 1] = account;
        a[A_FILE - 1] = file;
        a[A_TYPE - 1] = type;
        a[A_MACRO - 1] = macro;
        std::string column::*fields[] = {&column::name, &column::retrieve, &column::ordinal, &column::delim,
                                        &column::def, &column::nullable, &column::type, &column::prec,
                                        &column::scale, &column::tscale, &column::oconv, &column::corr};
        for (int f = 0; f < 12; ++f) {
            strings v;
            for (auto& c : cols) v.push_back(c.*fields[f]);
            a[A_NAMES - 1 + f] = join(v, VM);
        }
        a[A_CTYPES - 1] = join(ctypes, VM);
        a[A_CSETS - 1] = join(csets, VM);
        a[A_CNAMES - 1] = join(cnames, VM);
        a[A_RTABLES - 1] = join(rtables, VM);
        a[A_RSETS - 1] = join(rsets, VM);
        a[A_INAMES - 1] = join(inames, VM);
        a[A_ISETS - 1] = join(isets, VM);
        a[A_IUNIQUE - 1] = join(iunique, VM);
        a[A_NOPRIMARY - 1] = noprimary;
        return join(a, AM);
    }
    void parse(const std::string& t) {
        strings a = split(t, AM);
        sqlname = at(a, A_SQLNAME - 1);
        account = at(a, A_ACCOUNT - 1);
        file = at(a, A_FILE - 1);
        type = at(a, A_TYPE - 1);
        macro = at(a, A_MACRO - 1);
        noprimary = at(a, A_NOPRIMARY - 1);
        std::string column::*fields[] = {&column::name, &column::retrieve, &column::ordinal, &column::delim,
                                        &column::def, &column::nullable, &column::type, &column::prec,
                                        &column::scale, &column::tscale, &column::oconv, &column::corr};
        strings names = split(at(a, A_NAMES - 1), VM);
        cols.assign(names.size(), column{});
        for (int f = 0; f < 12; ++f) {
            strings v = split(at(a, A_NAMES - 1 + f), VM);
            for (size_t i = 0; i < cols.size(); ++i) cols[i].*fields[f] = at(v, i);
        }
        ctypes = split(at(a, A_CTYPES - 1), VM);
        csets = split(at(a, A_CSETS - 1), VM);
        cnames = split(at(a, A_CNAMES - 1), VM);
        rtables = split(at(a, A_RTABLES - 1), VM);
        rsets = split(at(a, A_RSETS - 1), VM);
        inames = split(at(a, A_INAMES - 1), VM);
        isets = split(at(a, A_ISETS - 1), VM);
        iunique = split(at(a, A_IUNIQUE - 1), VM);
        cnames.resize(ctypes.size());
        csets.resize(ctypes.size());
        rtables.resize(ctypes.size());
        rsets.resize(ctypes.size());
        isets.resize(inames.size());
        iunique.resize(inames.size());
    }
    void add_constraint(const std::string& type, const std::string& set, const std::string& name,
                        const std::string& rtable = std::string(), const std::string& rset = std::string()) {
        ctypes.push_back(type);
        csets.push_back(set);
        cnames.push_back(name);
        rtables.push_back(rtable);
        rsets.push_back(rset);
    }
    void drop_constraint(size_t i) {
        for (strings* v : {&ctypes, &csets, &cnames, &rtables, &rsets}) v->erase(v->begin() + long(i));
    }
    // The columns of the primary key (names separated by subvalue marks), empty when none.
    std::string primary_set() const {
        for (size_t i = 0; i < ctypes.size(); ++i)
            if (ctypes[i] == "0") return csets[i];
        return std::string();
    }
};

// The answer of the routine.
struct answer {
    int msg = 0;
    std::string arg;
    bool fail(int m, const std::string& a) {
        if (!msg) {
            msg = m;
            arg = a;
        }
        return false;
    }
    // A failed read or write of name (a file, column or table): a full disk says so, anything else
    // is the catalog's failure.
    bool fail_rc(int rc, const std::string& name) {
        return rc == HF_FULL ? fail(M_REFUSED, "the disk has no free frame for " + name) : fail(M_CATALOG, name);
    }
};

// ---- files ----

// A new file, registered with the owner of the master dictionary that is to name it.
int create_file(uint32_t modulo, file_ref* fr, const file_ref* owner_md) { return make_file(modulo, owner_md, fr); }

// The file whose D-pointer is item id of in.
int follow(const file_ref* in, const std::string& id, file_ref* out) {
    hf_text t{nullptr, 0};
    int rc = read_item(in, t_of(id), &t);
    if (rc != HF_OK) return rc;
    rc = dptr_target(t.p, t.n, out);
    hf_text_free(&t);
    return rc;
}

// Holds a file for the session (see the head of the file).
int hold(const file_ref* fr) { return vm_hold(store(), fr, hf::HOLD_LOOKUP); }

// As follow, the file held and its name followed again once held: a name that no longer leads to
// the same file is HF_NOTFOUND.
int held_follow(const file_ref* in, const std::string& id, file_ref* out) {
    int rc = follow(in, id, out);
    if (rc == HF_OK) rc = hold(out);
    file_ref again;
    if (rc == HF_OK) rc = follow(in, id, &again);
    if (rc == HF_OK && (again.base != out->base || again.mod != out->mod)) rc = HF_NOTFOUND;
    return rc;
}

int write_dptr(const file_ref* in, const std::string& id, const file_ref* target) {
    uint8_t t[64];
    const int n = dptr_format(target, t, sizeof t);
    if (n < 0) return HF_BADITEM;
    return item_write(in, t_of(id), text{t, size_t(n)});
}

// The master dictionary of an account: from the system dictionary; made (with the account's item)
// when make is set and the account has none.
// The account SQL, which holds the catalog, is made with the catalog's owner (freg::CATALOG): its
// files are then followed only by the catalog program and the engine's own opening of the catalog.
int account_md(const std::string& account, bool make, file_ref* md) {
    file_ref sys;
    if (!system_dict(&sys)) return HF_BADFILE;
    int rc = held_follow(&sys, upper(account), md);
    if (rc != HF_NOTFOUND || !make) return rc;
    if (upper(account) == kCatalogAccount) rc = make_catalog_file(kDictModulo, md);
    else rc = create_file(kDictModulo, md, nullptr);
    if (rc == HF_OK) rc = hold(md);
    if (rc == HF_OK) rc = write_dptr(md, "MD", md);
    if (rc == HF_OK) rc = write_dptr(&sys, upper(account), md);
    // The new groups leave the list of frames in flight once named (make_file kept them there).
    vm_unnamed_done();
    return rc;
}

// The dictionary and data of file name of an account's master dictionary (made when make is set).
int table_files(const file_ref* md, const std::string& name, bool make, file_ref* dict, file_ref* data,
                uint32_t modulo = kDataModulo) {
    int rc = held_follow(md, name, dict);
    if (rc == HF_OK) return held_follow(dict, name, data);
    if (rc != HF_NOTFOUND || !make) return rc;
    if ((rc = create_file(kDictModulo, dict, md)) != HF_OK) return rc;
    // Until the master dictionary names the table, what was made goes back on a failure (a full
    // disk for the data file above all): no frame is left that nothing reaches.
    bool data_made = false;
    if ((rc = hold(dict)) == HF_OK) data_made = (rc = create_file(modulo, data, md)) == HF_OK;
    if (data_made) rc = hold(data);
    if (rc == HF_OK) rc = write_dptr(dict, name, data);
    if (rc == HF_OK) rc = write_dptr(md, name, dict);
    // Named now: the new groups leave the list of frames in flight (make_file kept them there).
    if (rc == HF_OK) vm_unnamed_done();
    if (rc == HF_OK) return rc;
    if (data_made) unmake_file(data);
    unmake_file(dict);
    return rc;
}

int read_text(const file_ref* fr, const std::string& id, std::string* out, bool* found) {
    hf_text t{nullptr, 0};
    int rc = read_item(fr, t_of(id), &t);
    *found = rc == HF_OK;
    if (rc == HF_OK) {
        out->assign(reinterpret_cast<const char*>(t.p), t.n);
        hf_text_free(&t);
    }
    return rc == HF_NOTFOUND ? HF_OK : rc;
}

// ---- the change ----

// The attribute definition item of a column: "A", its attribute number, its name, justification and
// width by its type.
std::string definition(const column& c) {
    const int type = num(c.type);
    const bool text = type == 3 || type == 15 || type == 9;
    std::string width = text ? c.prec : type == 4 ? "10" : type == 13 ? "8" : type == 12 ? "19" : c.prec.substr(0, 2);
    if (width.empty() || width == "0") width = "10";
    strings a(10);
    a[0] = "A";
    a[1] = c.ordinal;
    a[2] = c.name;
    a[8] = text ? "L" : "R";
    a[9] = width;
    return join(a, AM);
}

// Validates a column set against the columns: its names joined by subvalue marks.
bool column_set(const entry& e, const std::string& set, answer* ans, std::string* out) {
    strings names = split(set, SVM);
    if (names.empty()) return ans->fail(M_BAD_CHANGE, e.sqlname);
    for (auto& n : names)
        if (e.find(n) < 0) return ans->fail(M_UNKNOWN_COLUMN, n);
    *out = join(names, SVM);
    return true;
}

bool apply_column(entry& e, const strings& v, answer* ans) {
    const int action = row_action(v);
    const std::string name = at(v, 2);
    const int i = e.find(name);
    if (name.empty()) return ans->fail(M_BAD_CHANGE, e.sqlname);
    if (action == COLUMN_DROP) {
        if (i < 0) return ans->fail(M_UNKNOWN_COLUMN, name);
        e.cols.erase(e.cols.begin() + i);
        return true;
    }
    if (action == COLUMN_DEFAULT) {
        if (i < 0) return ans->fail(M_UNKNOWN_COLUMN, name);
        e.cols[size_t(i)].def = at(v, 6);
        return true;
    }
    if (i >= 0) return ans->fail(M_EXISTS, name);
    column c;
    c.name = name;
    c.retrieve = RT_ATTRIBUTE;
    c.ordinal = std::to_string(e.next_ordinal());
    c.def = at(v, 6);
    c.nullable = at(v, 7).empty() ? "1" : at(v, 7);
    c.type = at(v, 8);
    c.prec = at(v, 9);
    c.scale = at(v, 10);
    c.tscale = at(v, 10);
    e.cols.push_back(c);
    return true;
}

// The place of a table's nested key among its constraints, or -1 (the table's rows are items).
int nested_at(const entry& e) {
    for (size_t i = 0; i < e.ctypes.size(); ++i)
        if (e.ctypes[i] == "3") return int(i);
    return -1;
}

// The rows of an item: the item itself, or for a nested table one row per value of its columns'
// attributes (as many as the most values one of them holds).
size_t item_rows(const entry& e, const strings& attrs) {
    if (nested_at(e) < 0) return 1;
    size_t most = 0;
    for (auto& c : e.cols)
        if (num(c.ordinal) > 0) most = std::max(most, split(at(attrs, size_t(num(c.ordinal) - 1)), VM).size());
    return most;
}

// The values of a set of columns (names separated by subvalue marks) in every row of a table's
// data, each row's joined by attribute marks; a row with an empty value (a NULL) is left out.
bool set_values(const entry& e, const file_ref* data, const std::string& set, strings* rows, answer* ans) {
    strings ids;
    if (file_ids(store(), data, &ids) != HF_OK) return ans->fail(M_CATALOG, e.sqlname);
    const bool nested = nested_at(e) >= 0;
    for (auto& id : ids) {
        std::string item;
        bool found;
        if (read_text(data, id, &item, &found) != HF_OK) return ans->fail(M_CATALOG, e.sqlname);
        strings attrs = split(item, AM);
        for (size_t row = 0, n = item_rows(e, attrs); row < n; ++row) {
            std::string key;
            bool empty = false;
            for (auto& name : split(set, SVM)) {
                const column& c = e.cols[size_t(e.find(name))];
                std::string v = num(c.ordinal) == 0 ? id : at(attrs, size_t(num(c.ordinal) - 1));
                if (nested && num(c.ordinal) != 0) v = at(split(v, VM), row);
                empty = empty || v.empty();
                key += v + AM;
            }
            if (!empty) rows->push_back(key);
        }
    }
    return true;
}

// A UNIQUE set over rows: refused when two rows repeat its values.
bool unique_rows(const entry& e, const file_ref* data, const std::string& set, answer* ans) {
    strings rows;
    if (!set_values(e, data, set, &rows, ans)) return false;
    std::sort(rows.begin(), rows.end());
    if (std::adjacent_find(rows.begin(), rows.end()) != rows.end()) return ans->fail(M_DUPLICATES, e.sqlname);
    return true;
}

// A NOT NULL column over rows: refused when a row leaves it empty.
bool filled_rows(const entry& e, const file_ref* data, const std::string& column, answer* ans) {
    strings ids, rows;
    if (file_ids(store(), data, &ids) != HF_OK) return ans->fail(M_CATALOG, e.sqlname);
    if (!set_values(e, data, column, &rows, ans)) return false;
    return rows.size() == ids.size() || ans->fail(M_NOT_FILLED, column);
}

// Where the change finds the other tables a foreign key refers to: the catalog's data, and the id of
// the table being changed (which a key may refer to itself, before its entry is written); and the
// table's own rows, which a rule added to an existing table must already keep (null for a new one).
struct catalog_view {
    const file_ref* cat;
    std::string self_id;
    const file_ref* data;
};

// The rows of a table that a foreign key adds must each name a row of the table it refers to.
bool rows_have_parents(const entry& e, const std::string& set, const entry& target, const std::string& tset,
                       const catalog_view& cv, answer* ans) {
    file_ref md, dict, tdata;
    const file_ref* parent = cv.data;
    if (&target != &e) {
        if (account_md(target.account, false, &md) != HF_OK || table_files(&md, target.file, false, &dict, &tdata) != HF_OK)
            return ans->fail(M_CATALOG, target.sqlname);
        parent = &tdata;
    }
    strings rows, parents;
    if (!set_values(e, cv.data, set, &rows, ans) || !set_values(target, parent, tset, &parents, ans)) return false;
    std::sort(parents.begin(), parents.end());
    for (auto& r : rows)
        if (!std::binary_search(parents.begin(), parents.end(), r)) return ans->fail(M_NO_PARENT, e.sqlname);
    return true;
}

// A foreign key over the columns of set: the table it refers to must be catalogued and have the
// columns it names, as many as set; without a column list it refers to that table's primary key.
bool apply_reference(entry& e, const strings& v, const std::string& set, const catalog_view& cv, answer* ans) {
    const strings to = split(at(v, 4), SVM);
    const std::string name = at(to, 0), id = upper(name + ";" + (at(to, 1).empty() ? e.account : at(to, 1)));
    entry other;
    const entry* target = &e;
    if (id != cv.self_id) {
        std::string t;
        bool found = false;
        if (name.empty() || !cv.cat || read_text(cv.cat, id, &t, &found) != HF_OK || !found)
            return ans->fail(M_NO_TABLE, name);
        other.parse(t);
        target = &other;
    }
    // a nested table's rows are values of its parent's items: no key of another table names them
    if (nested_at(*target) >= 0) return ans->fail(M_NOT_IMPLEMENTED, "REFERENCES " + target->sqlname);
    const std::string given = at(v, 5), rset = given.empty() ? target->primary_set() : given;
    if (rset.empty()) return ans->fail(M_UNKNOWN_COLUMN, "PRIMARY KEY");
    std::string checked;
    if (!column_set(*target, rset, ans, &checked)) return false;
    if (split(checked, SVM).size() != split(set, SVM).size()) return ans->fail(M_LIST_LENGTHS, at(v, 3));
    strings names;  // as the referred table spells them
    for (auto& n : split(checked, SVM)) names.push_back(target->cols[size_t(target->find(n))].name);
    if (cv.data && !rows_have_parents(e, set, *target, join(names, SVM), cv, ans)) return false;
    e.add_constraint("7", set, at(v, 3), id, join(names, SVM));
    return true;
}

// The number of columns of a table's nested key: 0 for a table whose rows are items.
size_t nested_depth(const entry& e) {
    const int n = nested_at(e);
    return n < 0 ? 0 : split(e.csets[size_t(n)], SVM).size();
}

// A nested key: the table's rows are the values of multivalued attributes of another table's items,
// named by that table's item id (one column), or the subvalues of a nested table's rows, named by
// that table's nested key and the key of its rows (two columns). No deeper: an item has attributes,
// values and subvalues.
bool apply_nested(entry& e, const strings& v, const std::string& set, const catalog_view& cv, answer* ans) {
    const std::string name = at(v, 4), id = upper(name + ";" + e.account);
    if (nested_at(e) >= 0) return ans->fail(M_EXISTS, "NESTED KEY");
    const size_t columns = split(set, SVM).size();
    if (columns != 1 && columns != 2) return ans->fail(M_NOT_IMPLEMENTED, "NESTED KEY");
    std::string t;
    bool found = false;
    if (name.empty() || id == cv.self_id || !cv.cat || read_text(cv.cat, id, &t, &found) != HF_OK || !found)
        return ans->fail(M_NO_TABLE, name);
    entry parent;
    parent.parse(t);
    // one column more than the parent's own nesting: its rows' key names the value a row lies in
    if (nested_depth(parent) != columns - 1) return ans->fail(M_NOT_IMPLEMENTED, "NESTED KEY");
    if (columns == 2) {
        const strings key = split(set, SVM), pkey = split(parent.primary_set(), SVM);
        if (pkey.size() != 2 || upper(key[0]) != upper(pkey[0]) || upper(key[1]) != upper(pkey[1]))
            return ans->fail(M_UNKNOWN_COLUMN, "NESTED KEY (" + parent.sqlname + "'s primary key)");
    }
    e.add_constraint("3", set, at(v, 3), id, parent.primary_set());
    return true;
}

// A new nested table lives in its parent's file: its nested key's first column is the item id and
// each other column is the parent's column of the same name (whose attribute holds one value per
// row, or for a table nested in a nested table one subvalue per row).
// Key columns (the nested key and the primary key's) have retrieve type 1.
bool nest_columns(entry& e, entry& parent, answer* ans) {
    const std::string key = upper(split(e.csets[size_t(nested_at(e))], SVM).front());
    const strings primary = split(upper(e.primary_set()), SVM);
    e.file = parent.file;
    for (auto& c : e.cols) {
        const bool in_key = std::find(primary.begin(), primary.end(), upper(c.name)) != primary.end();
        if (upper(c.name) == key) {
            c.ordinal = "0";
            c.retrieve = RT_CONTROLLING;
            continue;
        }
        const int p = parent.find(c.name);
        // The column is the parent's: the message names the table that lacks it.
        if (p < 0 || parent.cols[size_t(p)].ordinal == "0")
            return ans->fail(M_UNKNOWN_COLUMN, c.name + " (in " + parent.sqlname + ", the table it is nested in)");
        c.ordinal = parent.cols[size_t(p)].ordinal;
        c.retrieve = in_key ? RT_CONTROLLING : RT_ATTRIBUTE;
        parent.cols[size_t(p)].delim = VALUE_LEVEL;
    }
    return true;
}

bool apply_constraint(entry& e, const strings& v, const catalog_view& cv, answer* ans) {
    const int kind = row_kind(v);
    std::string set;
    if (kind == ROW_DROP_CONSTRAINT) {
        for (size_t i = 0; i < e.cnames.size(); ++i)
            if (!e.cnames[i].empty() && upper(e.cnames[i]) == upper(at(v, 2))) {
                if (e.ctypes[i] == "5") {
                    int c = e.find(e.csets[i]);
                    if (c >= 0) e.cols[size_t(c)].nullable = "1";
                }
                e.drop_constraint(i);
                return true;
            }
        return ans->fail(M_UNKNOWN_COLUMN, at(v, 2));
    }
    if (!column_set(e, at(v, 2), ans, &set)) return false;
    if (kind == ROW_NESTED_KEY) return apply_nested(e, v, set, cv, ans);
    if (kind == ROW_PRIMARY_KEY) {
        for (auto& t : e.ctypes)
            if (t == "0") return ans->fail(M_EXISTS, "PRIMARY KEY");
        e.add_constraint("0", set, at(v, 3));
        return true;
    }
    if (kind == ROW_NOT_NULL) {
        if (cv.data && !filled_rows(e, cv.data, set, ans)) return false;
        e.cols[size_t(e.find(set))].nullable = "0";
        e.add_constraint("5", e.cols[size_t(e.find(set))].name, at(v, 3));
        return true;
    }
    if (kind == ROW_UNIQUE) {
        if (cv.data && !unique_rows(e, cv.data, set, ans)) return false;
        e.add_constraint("2", set, at(v, 3));
        return true;
    }
    if (kind == ROW_REFERENCE) return apply_reference(e, v, set, cv, ans);
    return ans->fail(M_BAD_CHANGE, e.sqlname);
}

// The first primary-key column becomes the item id. (Entries written before the item id had its
// own retrieve type kept it as retrieve type 1 at attribute 0: they are written back as 0.)
void place_key(entry& e) {
    if (nested_at(e) >= 0) return;  // a nested table's keys are placed with its columns
    for (auto& c : e.cols)
        if (c.ordinal == "0" && c.retrieve == RT_CONTROLLING) c.retrieve = RT_ITEM_ID;
    for (size_t i = 0; i < e.ctypes.size(); ++i) {
        if (e.ctypes[i] != "0") continue;
        const strings key = split(e.csets[i], SVM);
        const int c = key.empty() ? -1 : e.find(key.front());
        if (c < 0) return;
        e.cols[size_t(c)].retrieve = RT_ITEM_ID;
        e.cols[size_t(c)].ordinal = "0";
        return;
    }
}

// The column list of attribute 5: the names of the columns in order, columns that are other names
// of a column left out.
std::string column_list(const entry& e) {
    strings names;
    for (auto& c : e.cols)
        if (c.retrieve != RT_SYNONYM) names.push_back(c.name);
    return join(names, ',');
}

// Whether the machine keeps an index of the column: a character column (CHAR or VARCHAR).
bool kept_in_index(const entry& e, const std::string& n) {
    const int c = e.find(n);
    return c >= 0 && (e.cols[size_t(c)].type == "3" || e.cols[size_t(c)].type == "15");
}

bool apply_index(entry& e, const file_ref* data, const strings& v, answer* ans) {
    const std::string name = at(v, 2);
    size_t i = 0;
    while (i < e.inames.size() && upper(e.inames[i]) != upper(name)) ++i;
    if (row_action(v) == OP_DROP) {
        if (i == e.inames.size()) return ans->fail(M_UNKNOWN_COLUMN, name);
        for (size_t k = 0; k < e.cnames.size(); ++k)
            if (e.ctypes[k] == "2" && e.cnames[k] == name && e.iunique[i] == "1") {
                e.drop_constraint(k);
                break;
            }
        e.inames.erase(e.inames.begin() + long(i));
        e.isets.erase(e.isets.begin() + long(i));
        e.iunique.erase(e.iunique.begin() + long(i));
        return true;
    }
    if (name.empty()) return ans->fail(M_BAD_CHANGE, e.sqlname);
    if (i < e.inames.size()) return ans->fail(M_EXISTS, name);
    std::string set;
    if (!column_set(e, at(v, 3), ans, &set)) return false;
    const bool unique = at(v, 4) == "1";
    if (unique && !unique_rows(e, data, set, ans)) return false;
    e.inames.push_back(name);
    e.isets.push_back(set);
    e.iunique.push_back(unique ? "1" : "0");
    if (unique) e.add_constraint("2", set, name);
    // the index is catalogued whole; its columns that are not character get no machine index, and
    // the answer names them (no message: the change is made)
    strings unkept;
    for (auto& n : split(set, SVM))
        if (!kept_in_index(e, n)) unkept.push_back(n);
    ans->arg = join(unkept, ',');
    return true;
}

// The attributes the machine keeps an index of for a table: each character column that one of its
// indexes names. (An index walks its keys in the byte order of their text, which is the order SQL
// compares character values in, not numbers'.)
std::vector<int> indexed_attrs(const entry& e) {
    std::vector<int> r;
    for (auto& set : e.isets)
        for (auto& n : split(set, SVM)) {
            const int c = e.find(n);
            if (!kept_in_index(e, n)) continue;
            const int a = num(e.cols[size_t(c)].ordinal);
            if (std::find(r.begin(), r.end(), a) == r.end()) r.push_back(a);
        }
    std::sort(r.begin(), r.end());
    return r;
}
bool has(const std::vector<int>& v, int a) { return std::find(v.begin(), v.end(), a) != v.end(); }

// The index definitions of the file-defining item (the dictionary's item of the file's own name),
// attribute 8: "IA" and the attribute number of each kept index, where the engine's binder looks.
bool write_index_defs(const file_ref* dict, const std::string& file, const std::vector<int>& attrs) {
    std::string item;
    bool found;
    if (read_text(dict, file, &item, &found) != HF_OK || !found) return false;
    strings a = split(item, AM), defs;
    for (int n : attrs) defs.push_back("IA" + std::to_string(n));
    if (a.size() < 8) a.resize(8);
    a[7] = join(defs, VM);
    while (a.size() > 4 && a.back().empty()) a.pop_back();
    return item_write(dict, t_of(file), t_of(join(a, AM))) == HF_OK;
}

// The attributes the machine keeps an index of for the other tables of the same file (a parent and
// the tables nested in it share one file, its indexes and its definitions): false when the catalog
// cannot be read.
bool file_indexed_by_others(const file_ref* cat, const std::string& id, const entry& e, std::vector<int>* out) {
    std::vector<std::string> ids;
    if (file_ids(store(), cat, &ids) != HF_OK) return false;
    for (auto& other : ids) {
        if (upper(other) == id) continue;
        std::string t;
        bool found = false;
        if (read_text(cat, other, &t, &found) != HF_OK) return false;
        if (!found) continue;
        entry o;
        o.parse(t);
        if (upper(o.account) != upper(e.account) || upper(o.file) != upper(e.file)) continue;
        for (int a : indexed_attrs(o))
            if (!has(*out, a)) out->push_back(a);
    }
    std::sort(out->begin(), out->end());
    return true;
}

// Makes the machine's indexes follow the table's SQL indexes: the new ones built before the binder
// can see them, the dropped ones hidden from it before they go. The file's definitions name every
// index its tables keep (others: those of the file's other tables), and an index another table of
// the file still keeps is neither built again nor removed.
bool follow_indexes(const entry& before, const entry& after, const std::vector<int>& others, const file_ref* dict,
                    const file_ref* data, answer* ans) {
    const std::vector<int> was = indexed_attrs(before), now = indexed_attrs(after);
    std::vector<int> added, defs = others;
    for (int a : now)
        if (!has(defs, a)) defs.push_back(a);
    std::sort(defs.begin(), defs.end());
    bool ok = true;
    for (int a : now) {
        if (has(was, a) || has(others, a)) continue;
        if (vr::index_add(store(), data, dict, a) != IX_OK) {
            ok = ans->fail(M_CATALOG, after.sqlname);
            break;
        }
        added.push_back(a);
    }
    if (ok && !write_index_defs(dict, after.file, defs)) ok = ans->fail(M_CATALOG, after.sqlname);
    for (int a : ok ? was : added)
        if (!ok || (!has(now, a) && !has(others, a))) vr::index_remove(store(), data, dict, a);
    return ok;
}

// Writes the column definitions of the dictionary: new ones written, dropped ones deleted.
bool write_dictionary(const entry& before, const entry& after, const file_ref* dict, answer* ans) {
    for (auto& c : before.cols) {
        if (after.find(c.name) >= 0) continue;
        const int rc = item_delete(dict, t_of(c.name));
        if (rc != HF_OK && rc != HF_NOTFOUND) return ans->fail(M_CATALOG, c.name);
    }
    for (auto& c : after.cols) {
        if (num(c.ordinal) <= 0) continue;
        const int rc = item_write(dict, t_of(c.name), t_of(definition(c)));
        if (rc != HF_OK) return ans->fail_rc(rc, c.name);
    }
    return true;
}

// The locks a drop takes on a table's files (file_clear_lock), given back before the groups go.
struct drop_locks {
    file_ref dict, data;
    bool dict_taken, data_taken;
};

// The table's files locked for its drop: false (the answer set) while another session holds a lock
// in them, an open transaction's above all, whose rollback would bring rows back into a dropped file.
bool lock_for_drop(const file_ref* md, const std::string& file, const std::string& table, drop_locks* l,
                   answer* ans) {
    *l = drop_locks{};
    if (table_files(md, file, false, &l->dict, &l->data) != HF_OK) return true;
    if (file_clear_lock(&l->data, &l->data_taken) == HF_OK && file_clear_lock(&l->dict, &l->dict_taken) == HF_OK)
        return true;
    file_clear_unlock(&l->data, l->data_taken);
    l->data_taken = false;
    return ans->fail(M_LOCKED, table);
}

void unlock_for_drop(drop_locks* l) {
    file_clear_unlock(&l->data, l->data_taken);
    file_clear_unlock(&l->dict, l->dict_taken);
    l->data_taken = l->dict_taken = false;
}

// Removes a table's file: its items, its dictionary and its name in the master dictionary.
bool drop_file(const file_ref* md, const std::string& name, drop_locks* locks, answer* ans) {
    file_ref dict, data;
    if (table_files(md, name, false, &dict, &data) != HF_OK) return true;
    if (file_clear(&data) != HF_OK || file_clear(&dict) != HF_OK) return ans->fail(M_CATALOG, name);
    // From the update that takes the name away until they go back, the primary groups are in flight:
    // a process killed between leaves them to the next start's repair.
    if (data.base != dict.base) vm_unnamed_keep(uint32_t(data.base), data.mod & fr_mod::MODULO);
    vm_unnamed_keep(uint32_t(dict.base), dict.mod & fr_mod::MODULO);
    if (item_delete(md, t_of(name)) != HF_OK) {
        vm_unnamed_done();
        return ans->fail(M_CATALOG, name);
    }
    vm_unnamed_pause();
    const bool forgotten = (data.base == dict.base || forget_file(&data) == HF_OK) && forget_file(&dict) == HF_OK;
    unlock_for_drop(locks);
    if (!forgotten) {
        vm_unnamed_done();
        return ans->fail(M_CATALOG, name);
    }
    vm_unnamed_pause();
    // No name leads to the file now: its frames go back unless another session may still reach them.
    bool given;
    if (data.base != dict.base) vm_give_back(store(), &data, &given);
    vm_give_back(store(), &dict, &given);
    vm_unnamed_done();
    return true;
}

// What a dropped table leaves in other entries goes with it, as a cascading drop does: the foreign
// keys of other tables that refer to it are dropped from their entries (their rows stay), and the
// tables nested in it, whose rows were values of its items, lose their entries. Nothing in the
// catalog then names a table that is gone.
bool drop_dependents(const file_ref* cat, const std::string& id, answer* ans) {
    std::vector<std::string> ids;
    if (file_ids(store(), cat, &ids) != HF_OK) return ans->fail(M_CATALOG, id);
    for (auto& other : ids) {
        if (upper(other) == id) continue;
        std::string t;
        bool found = false;
        if (read_text(cat, other, &t, &found) != HF_OK) return ans->fail(M_CATALOG, other);
        if (!found) continue;
        entry e;
        e.parse(t);
        bool nested = false, changed = false;
        for (size_t i = e.ctypes.size(); i-- > 0;) {
            if (upper(e.rtables[i]) != id) continue;
            if (e.ctypes[i] == "3") nested = true;
            if (e.ctypes[i] != "7") continue;
            e.drop_constraint(i);
            changed = true;
        }
        const int rc = nested ? item_delete(cat, t_of(other))
                              : changed ? item_write(cat, t_of(other), t_of(e.text())) : HF_OK;
        if (rc != HF_OK) return ans->fail(M_CATALOG, e.sqlname);
        // a table nested in the one gone takes the tables nested in it along
        if (nested && !drop_dependents(cat, upper(other), ans)) return false;
    }
    return true;
}

struct change {
    std::string sqlname, account, file;
    std::vector<strings> rows;
};

bool parse_change(const std::string& table, const std::string& args, change* c, answer* ans) {
    strings t = split(table, VM);
    c->sqlname = at(t, 0);
    c->account = at(t, 1);
    c->file = at(t, 2).empty() ? c->sqlname : at(t, 2);
    for (auto& r : split(args, AM)) c->rows.push_back(split(r, VM));
    if (c->sqlname.empty() || c->account.empty() || c->rows.empty()) return ans->fail(M_BAD_CHANGE, c->sqlname);
    for (auto* s : {&c->sqlname, &c->account, &c->file})
        if (s->find_first_of(" ,;") != std::string::npos || hf_check_id(reinterpret_cast<const uint8_t*>(s->data()), s->size()) != HF_OK)
            return ans->fail(M_BAD_CHANGE, *s);
    return true;
}

// A table whose rows are items is keyed by its item id, one column: a primary key of more columns
// would key the rows by its first column alone (a row whose first column repeats refused as a
// duplicate), so a change that declares one is refused. A nested table's further key columns are
// compared value by value, and an entry stored with such a key is still read and altered.
bool key_fits_item_id(const entry& e, const change& c, answer* ans) {
    bool declared = false;
    for (size_t i = 1; i < c.rows.size(); ++i) declared = declared || row_kind(c.rows[i]) == ROW_PRIMARY_KEY;
    if (!declared || nested_at(e) >= 0 || split(e.primary_set(), SVM).size() < 2) return true;
    return ans->fail(M_NOT_IMPLEMENTED, "PRIMARY KEY");
}

// Carries the table rows out over entry e (the table's, when it exists).
// The columns first: the constraints of the same change name them.
bool apply_rows(entry& e, const change& c, const file_ref* data, const catalog_view& cv, answer* ans) {
    for (size_t i = 1; i < c.rows.size(); ++i)
        if (row_kind(c.rows[i]) == ROW_COLUMN && !apply_column(e, c.rows[i], ans)) return false;
    for (size_t i = 1; i < c.rows.size(); ++i) {
        const strings& v = c.rows[i];
        const int kind = row_kind(v);
        if (kind != ROW_COLUMN && !(kind == ROW_INDEX ? apply_index(e, data, v, ans) : apply_constraint(e, v, cv, ans))) return false;
    }
    if (!key_fits_item_id(e, c, ans)) return false;
    place_key(e);
    e.macro = column_list(e);
    return true;
}

// What every action of a change starts from: the catalog's data, the account's master dictionary,
// the entry's id and, when the table is catalogued, its entry as it stands.
struct table_change {
    file_ref cat_data, md;
    std::string id;
    bool exists = false;
    entry before;
};

// Opens the catalog (made with its account on first use) and the account's master dictionary and
// reads the table's entry; false with the answer set when any of it fails. A session changes the
// tables of its own account only (a session of SYSTEM any account's): another account's entries and
// files are left as they are.
bool open_change(const change& c, table_change* t, answer* ans) {
    const std::string own = upper(session_account());
    if (!own.empty() && upper(c.account) != own && !account_is_system()) return ans->fail(M_CATALOG, c.account);
    file_ref cat_md, cat_dict;
    int rc = account_md(kCatalogAccount, true, &cat_md);
    if (rc == HF_OK) rc = table_files(&cat_md, "TABLES", true, &cat_dict, &t->cat_data);
    if (rc == HF_OK) rc = account_md(c.account, false, &t->md);
    if (rc != HF_OK) return ans->fail_rc(rc, c.account);
    // A catalog made before its files had their own owner is given it now.
    for (const file_ref* f : {&cat_md, &cat_dict, &t->cat_data}) mark_catalog_file(f);
    t->id = upper(c.sqlname + ";" + c.account);
    std::string old;
    if (read_text(&t->cat_data, t->id, &old, &t->exists) != HF_OK) return ans->fail(M_CATALOG, c.sqlname);
    if (t->exists) t->before.parse(old);
    return true;
}

// CREATE or DROP INDEX. An index is kept in the table's catalog entry: a file made without SQL has
// none to keep it.
void run_index(const change& c, const table_change& t, answer* ans) {
    file_ref dict, data;
    if (!t.exists) {
        const bool file = table_files(&t.md, c.sqlname, false, &dict, &data) == HF_OK;
        ans->fail(file ? M_NOT_CATALOGUED : M_NO_TABLE, c.sqlname);
        return;
    }
    if (table_files(&t.md, t.before.file, false, &dict, &data) != HF_OK) {
        ans->fail(M_CATALOG, t.before.file);
        return;
    }
    // the index row is carried out as the one row of an ALTER of its table
    change idx = c;
    idx.rows.insert(idx.rows.begin(), strings{std::to_string(ROW_TABLE), std::to_string(ACTION_ALTER)});
    std::vector<int> others;
    if (!file_indexed_by_others(&t.cat_data, t.id, t.before, &others)) {
        ans->fail(M_CATALOG, c.sqlname);
        return;
    }
    entry e = t.before;
    const catalog_view cv{&t.cat_data, t.id, nullptr};
    if (apply_rows(e, idx, &data, cv, ans) && follow_indexes(t.before, e, others, &dict, &data, ans) &&
        item_write(&t.cat_data, t_of(t.id), t_of(e.text())) != HF_OK)
        ans->fail(M_CATALOG, c.sqlname);
}

// DROP TABLE or DROP VIEW of a catalogued table. A nested table's rows stay (they are its parent's
// values): only the indexes no other table of the file keeps go. Any other table's indexes go with
// its file. What names the table in other entries goes with its entry.
void run_drop(const change& c, const table_change& t, answer* ans) {
    file_ref dict, data;
    if (nested_at(t.before) >= 0) {
        std::vector<int> others;
        entry without = t.before;
        without.isets.clear();
        if (!file_indexed_by_others(&t.cat_data, t.id, t.before, &others)) {
            ans->fail(M_CATALOG, c.sqlname);
            return;
        }
        if (table_files(&t.md, t.before.file, false, &dict, &data) == HF_OK &&
            !follow_indexes(t.before, without, others, &dict, &data, ans))
            return;
    } else {
        // Rows the session's own open transaction changed are put back by its rollback: the file must
        // outlive the transaction, so its drop waits for the commit or rollback.
        if (table_files(&t.md, t.before.file, false, &dict, &data) == HF_OK &&
            (txn_holds_any(&data) || txn_holds_any(&dict))) {
            ans->fail(M_REFUSED, "the open transaction changed rows of " + c.sqlname +
                                     "; commit or roll back before dropping it");
            return;
        }
        drop_locks locks;
        if (!lock_for_drop(&t.md, t.before.file, c.sqlname, &locks, ans)) return;
        if (table_files(&t.md, t.before.file, false, &dict, &data) == HF_OK) index_remove_all(store(), &data);
        const bool dropped = drop_file(&t.md, t.before.file, &locks, ans);
        unlock_for_drop(&locks);
        if (!dropped) return;
    }
    if (item_delete(&t.cat_data, t_of(t.id)) != HF_OK) ans->fail(M_CATALOG, c.sqlname);
    else drop_dependents(&t.cat_data, t.id, ans);
}

// Writes a table created or altered over entry e: its file (made when new, with the change's
// modulo), its dictionary and its entry.
void write_table(const change& c, const table_change& t, const entry& e, answer* ans) {
    if (e.cols.empty()) {
        ans->fail(M_BAD_CHANGE, c.sqlname);
        return;
    }
    // The dictionary's item of the file's own name points at its data: no column may take it.
    for (auto& col : e.cols)
        if (upper(col.name) == upper(e.file)) {
            ans->fail(M_EXISTS, col.name);
            return;
        }
    const int modulo = num(at(c.rows[0], V_MODULO));
    const uint32_t m = modulo > 0 && uint32_t(modulo) <= fr_mod::MODULO ? uint32_t(modulo) : kDataModulo;
    file_ref dict, data;
    int rc = table_files(&t.md, e.file, true, &dict, &data, m);
    if (rc != HF_OK) {
        ans->fail_rc(rc, e.file);
        return;
    }
    if (!write_dictionary(t.before, e, &dict, ans)) return;
    if ((rc = item_write(&t.cat_data, t_of(t.id), t_of(e.text()))) != HF_OK) ans->fail_rc(rc, c.sqlname);
}

// A nested table is created in its parent's entry: its columns are the parent's, which are marked
// as divided into values. The parent's mark is written first: without the new entry it only shows
// values its items hold anyway.
void create_nested(const change& c, const table_change& t, entry& e, answer* ans) {
    const std::string parent_id = e.rtables[size_t(nested_at(e))];
    std::string text;
    bool found = false;
    entry parent;
    if (read_text(&t.cat_data, parent_id, &text, &found) != HF_OK || !found) {
        ans->fail(M_CATALOG, c.sqlname);
        return;
    }
    parent.parse(text);
    if (!nest_columns(e, parent, ans)) return;
    if (item_write(&t.cat_data, t_of(parent_id), t_of(parent.text())) != HF_OK ||
        item_write(&t.cat_data, t_of(t.id), t_of(e.text())) != HF_OK)
        ans->fail(M_CATALOG, c.sqlname);
}

// CREATE TABLE (and the table of SELECT ... INTO): a new entry over a new file, unless the table is
// nested in another.
void run_create(const change& c, const table_change& t, answer* ans) {
    entry e = t.before;
    e.sqlname = c.sqlname;
    e.account = c.account;
    e.file = c.file;
    const catalog_view cv{&t.cat_data, t.id, nullptr};
    if (!apply_rows(e, c, nullptr, cv, ans)) return;
    if (nested_at(e) >= 0) {
        create_nested(c, t, e, ans);
        return;
    }
    file_ref d0, d1;
    if (table_files(&t.md, e.file, false, &d0, &d1) == HF_OK) {
        ans->fail(M_EXISTS, e.file);
        return;
    }
    // A new table's attributes follow its columns, the key (the item id) left out.
    int next = 1;
    for (auto& col : e.cols)
        if (col.ordinal != "0") col.ordinal = std::to_string(next++);
    write_table(c, t, e, ans);
}

// ALTER TABLE: a rule added to a table must be kept by the rows it has.
void run_alter(const change& c, const table_change& t, answer* ans) {
    entry e = t.before;
    file_ref rows_dict, rows_data;
    catalog_view cv{&t.cat_data, t.id, nullptr};
    if (table_files(&t.md, t.before.file, false, &rows_dict, &rows_data) == HF_OK) cv.data = &rows_data;
    if (!apply_rows(e, c, nullptr, cv, ans)) return;
    write_table(c, t, e, ans);
}

// The whole change, by the kind and action of its first row; the answer says how it ended. A
// nested table's columns are its parent's: it is created and dropped, never altered (nor dropped
// as a view).
void run(const change& c, answer* ans) {
    table_change t;
    if (!open_change(c, &t, ans)) return;
    const int kind = row_kind(c.rows[0]), action = row_action(c.rows[0]);
    const bool nested = t.exists && nested_at(t.before) >= 0;
    if (kind == ROW_INDEX) {
        run_index(c, t, ans);
    } else if (kind != ROW_TABLE) {
        ans->fail(M_BAD_CHANGE, c.sqlname);
    } else if (action == ACTION_CREATE) {
        if (t.exists) ans->fail(M_EXISTS, c.sqlname);
        else run_create(c, t, ans);
    } else if (action != ACTION_ALTER && action != ACTION_DROP_TABLE && action != ACTION_DROP_VIEW) {
        ans->fail(M_BAD_CHANGE, c.sqlname);
    } else if (!t.exists) {
        ans->fail(M_NO_TABLE, c.sqlname);
    } else if (nested && action != ACTION_DROP_TABLE) {
        ans->fail(M_NOT_IMPLEMENTED, "NESTED KEY");
    } else if (action == ACTION_ALTER) {
        run_alter(c, t, ans);
    } else {
        run_drop(c, t, ans);
    }
}

std::string str_of(sdata_t** v) {
    text t = text_of(v);
    return std::string(reinterpret_cast<const char*>(t.p), t.n);
}

}  // namespace

// &table names, &change rows, &message number, &message argument.
int r_sql_catalog(gate::sql_catalog_view v, int count, int) {
    if (count < 4) return -1;
    answer ans;
    change c;
    set_catalog_program(true);
    if (parse_change(str_of(v.tables()), str_of(v.changes()), &c, &ans)) run(c, &ans);
    set_catalog_program(false);
    const std::string n = ans.msg ? std::to_string(ans.msg) : std::string();
    store_text(v.message(), reinterpret_cast<const uint8_t*>(n.data()), n.size());
    store_text(v.argument(), reinterpret_cast<const uint8_t*>(ans.arg.data()), ans.arg.size());
    return 0;
}

}  // namespace vr
