// Rows of the SQL engine compared with SQLite's answers over the same data (test code): a driver's
// answers to a script of commands, SQLite's rows of a statement, and the comparison of two
// multisets of rows whose cells are joined by '|' (NULL for a null), numbers compared as numbers.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"

namespace q4test {

// An attribute-definition item for the drivers ('^' an attribute mark): a conversion makes it a
// number column, cd its controlling/dependent code.
inline std::string attr(int number, const std::string& conv = "", const std::string& cd = "") {
    return "A^" + std::to_string(number) + "^^" + cd + "^^^" + conv + "^^" + (conv.empty() ? "L" : "R") + "^10";
}

// The "row: " lines of sqlshell's output, in the order printed; bare, each without its "row: ".
inline std::string shell_rows(const std::string& out, bool bare = false) {
    std::string r;
    size_t start = 0;
    while (start < out.size()) {
        size_t e = out.find('\n', start);
        std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
        if (l.compare(0, 5, "row: ") == 0) r += (bare ? l.substr(5) : l) + "\n";
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return r;
}

// Runs the build's sqlshell logged on to the machine, its options before the SQL text; its exit
// status, its standard output and error in *out.
inline int sqlshell(const booted_machine& m, const std::vector<std::string>& options, const std::string& sql,
                    std::string* out) {
    std::vector<std::string> args = options;
    args.push_back(sql);
    return m.run_logged_on("sqlshell", args, out);
}

// The "row: " lines of one statement whose rows sqlshell fetched through the cursor (it must succeed).
inline std::string cursor_rows(const booted_machine& m, const std::string& sql) {
    std::string out;
    EXPECT_EQ(0, sqlshell(m, {"--cursor"}, sql, &out)) << sql << "\n" << out;
    return shell_rows(out);
}

// Runs a driver (a test program that logs on as the machine's user and reads commands from
// --script) over the commands, written as the script `name` in the machine's folder; its exit
// status, its output in *out: each command's answer ends with a line ".".
inline int run_script(const booted_machine& m, const char* driver, const std::string& name,
                      const std::vector<std::string>& commands, std::string* out) {
    const std::string script = m.dir + name;
    {
        std::ofstream s(script);
        for (auto& c : commands) s << c << "\n";
    }
    std::vector<std::string> argv = {driver};
    const std::vector<std::string> logon = m.logon_args();
    argv.insert(argv.end(), logon.begin(), logon.end());
    argv.insert(argv.end(), {"--script", script});
    return m.run(argv, out);
}

// A driver's answers in its output, one text each: the lines before each "." line.
inline std::vector<std::string> answer_texts(const std::string& out) {
    std::vector<std::string> r;
    std::string cur;
    size_t start = 0;
    while (start < out.size()) {
        size_t e = out.find('\n', start);
        std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
        start = e == std::string::npos ? out.size() : e + 1;
        if (l == ".") {
            r.push_back(cur);
            cur.clear();
        } else {
            cur += l + "\n";
        }
    }
    return r;
}

// Runs q4sqlrerun's command language (run_script): each command's answer lines, sorted: its "row: "
// lines and its "ok", "done" or "error N" (the engine's own messages left out).
inline std::vector<std::vector<std::string>> script_answers(const booted_machine& m, const char* driver,
                                                            const std::string& name,
                                                            const std::vector<std::string>& commands) {
    std::string out;
    int rc = run_script(m, driver, name, commands, &out);
    EXPECT_EQ(0, rc) << out.substr(0, 2000);
    std::vector<std::vector<std::string>> r;
    std::vector<std::string> cur;
    size_t start = 0;
    while (start < out.size()) {
        size_t e = out.find('\n', start);
        std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
        start = e == std::string::npos ? out.size() : e + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l == ".") {
            std::sort(cur.begin(), cur.end());
            r.push_back(cur);
            cur.clear();
        } else if (l.rfind("row: ", 0) == 0 || l == "ok" || l == "done" || l.rfind("error ", 0) == 0) {
            cur.push_back(l);
        }
    }
    EXPECT_EQ(commands.size(), r.size()) << out.substr(0, 2000);
    r.resize(commands.size());
    return r;
}

// A suite of one booted machine whose tests run scripts of the driver q4sqlrerun: answers() runs
// one, each under a name of its own in the machine's folder.
template <class Suite>
class rerun_suite : public machine_suite<Suite> {
public:
    std::vector<std::vector<std::string>> answers(const std::vector<std::string>& commands) {
        return script_answers(*this->m, Q4_SQLRERUN, "script" + std::to_string(++scripts_), commands);
    }

private:
    static inline int scripts_ = 0;
};

// A statement of the set-up for the driver's script and SQLite alike: added to the script as an
// "sql" command, and run in SQLite at once, which must take it.
struct both_engines {
    sqlite3* db;
    std::vector<std::string>* script;
    void operator()(const std::string& sql) const { apart(sql, sql); }
    // The same, with a text column SQLite is told compares without regard to case (" collate
    // nocase"), which the script's statement goes without: this system's casing is its database's.
    void nocase_in_sqlite(const std::string& sql) const {
        static constexpr char kNocase[] = " collate nocase";
        std::string ours = sql;
        if (size_t p = ours.find(kNocase); p != std::string::npos) ours.erase(p, sizeof kNocase - 1);
        apart(ours, sql);
    }
    // The script's form of a statement and SQLite's.
    void apart(const std::string& ours, const std::string& theirs) const {
        script->push_back("sql " + ours);
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, theirs.c_str(), nullptr, nullptr, nullptr)) << theirs;
    }
};

// One command's answer: its rows ("row: " taken off) and its closing line apart.
struct answer {
    std::vector<std::string> rows;
    std::string status;
};
inline answer split_answer(const std::vector<std::string>& a) {
    answer r;
    for (const std::string& l : a) {
        if (l.rfind("row: ", 0) == 0) r.rows.push_back(l.substr(5));
        else r.status = l;
    }
    return r;
}

// SQLite's rows of the statement, sorted; *err gets SQLite's message when it refuses it.
inline std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql, std::string* err) {
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        *err = sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(s); i++) {
            const unsigned char* t = sqlite3_column_text(s, i);
            line += (i ? "|" : "") + (t ? std::string((const char*)t) : std::string("NULL"));
        }
        rows.push_back(line);
    }
    sqlite3_finalize(s);
    std::sort(rows.begin(), rows.end());
    return rows;
}

inline std::vector<std::string> cells(const std::string& l) {
    std::vector<std::string> c;
    size_t s = 0;
    for (;;) {
        size_t p = l.find('|', s);
        c.push_back(l.substr(s, p - s));
        if (p == std::string::npos) return c;
        s = p + 1;
    }
}

// How cells compare: numbers to so many decimals, texts with or without regard to case.
struct cell_rules {
    int decimals = 6;
    bool fold_case = false;
};

// A row with its numbers written alike, so that rows pair after sorting (and its texts in capitals
// where case does not count).
inline std::string normal(const std::string& l, cell_rules rules = {}) {
    std::string out;
    for (std::string c : cells(l)) {
        char* e;
        double d = strtod(c.c_str(), &e);
        char buf[64];
        if (!c.empty() && !*e) {
            snprintf(buf, sizeof buf, "%.*f", rules.decimals, d);
            // a value that rounds to zero is zero, whatever its sign
            if (strtod(buf, nullptr) == 0) snprintf(buf, sizeof buf, "%.*f", rules.decimals, 0.0);
            c = buf;
        } else if (rules.fold_case) {
            for (char& ch : c) ch = char(toupper((unsigned char)ch));
        }
        out += (out.empty() ? "" : "|") + c;
    }
    return out;
}

inline bool same_rows(std::vector<std::string> x, std::vector<std::string> y, cell_rules rules = {}) {
    if (x.size() != y.size()) return false;
    for (auto& l : x) l = normal(l, rules);
    for (auto& l : y) l = normal(l, rules);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// Whether this system's rows are SQLite's as same_rows compares them; where they are not, what was
// compared, then each side's count of rows and its first rows (up to ten), joined by "; ".
inline ::testing::AssertionResult rows_as_sqlite(const std::vector<std::string>& ours,
                                                 const std::vector<std::string>& theirs, cell_rules rules,
                                                 const std::string& what) {
    if (same_rows(ours, theirs, rules)) return ::testing::AssertionSuccess();
    auto shown = [](const std::vector<std::string>& rows) {
        std::string t = std::to_string(rows.size()) + " rows";
        for (size_t i = 0; i < rows.size() && i < 10; i++) t += (i ? "; " : ": ") + rows[i];
        return rows.size() > 10 ? t + "; ..." : t;
    };
    return ::testing::AssertionFailure() << what << "\nours:   " << shown(ours) << "\nsqlite: " << shown(theirs);
}

}  // namespace q4test
