// Host reach by right, end to end, as an attacker with an ordinary account's password would try it: a
// machine made with its administrator (q4mkmachine --system, root's machines running as the tests'
// host user), who adds "eve", an ordinary user of MAIN with a password of her own, and "gus", whom he
// grants the host right in the users file. Eve's one program is assembled with vobjasm, written into
// BP, cataloged and run with KLExecute, as the README's recipe does; every attempt to reach the host
// answers the slot's failure value and an errno (read back through Q4GetErrno, slot 98): the disk and
// the link secret by path (EACCES: outside the account's folder) or by a descriptor the slave holds
// (EFAULT), shared memory, signals to another session's slave and to the daemons, shells, pipes and
// the host's log-on (EPERM). Nothing of the machine changes: the other slave and the daemons run on,
// the administrator's item stays as it was and eve cannot log on as him. Her own files go to the
// account's folder. Gus's host command runs as it always did, until the administrator takes the
// right back.
//
// The SQL catalog is each account's own: eve's client and TCL reach no catalog entry (open, a copied
// D-pointer, the TCL verbs), while SQL goes on reading and writing the catalog in each account.
#include <crypt.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/tool_path.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "host_program.h"
#include "vmhost/vmhost.h"

using q4test::booted_machine;
using q4test::client;

namespace {

using namespace q4test::codes;

constexpr char kEvePassword[] = "eve-pw-1", kGusPassword[] = "gus-pw-2";
constexpr int kEPERM = EPERM, kEACCES = EACCES, kEFAULT = EFAULT;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A SHA-512 crypt hash of the password (the users file takes "$6$" hashes as well as "$y$").
std::string hash_of(const char* password) {
    crypt_data d{};
    const char* h = crypt_r(password, "$6$q4hostright$", &d);
    return h ? h : "";
}

// Attribute k (from 1) of a text as q4client shows it.
std::string attr(const std::string& shown, int k) {
    size_t b = 0;
    for (int i = 1; i < k; ++i) {
        b = shown.find("\\F", b);
        if (b == std::string::npos) return "";
        b += 2;
    }
    const size_t e = shown.find("\\F", b);
    return shown.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

int open_dict(client& c, const std::string& name) {
    q4test::reply r = c.req("34 1 s:" + name);
    return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
}

using q4test::hcall;
using q4test::n;
using q4test::program_of;
using q4test::t;

class HostRight : public q4test::machine_suite<HostRight> {
protected:
    static void SetUpTestSuite() {
        if (!boot({"--system"})) return;
        // The administrator adds eve (MAIN, no right) and gus (MAIN, the host right).
        client admin;
        if (admin.start(*m, m->user, m->password, "SYSTEM") != kOk) return;
        const int users = open_dict(admin, "USERS");
        admin.write_item(users, "eve", hash_of(kEvePassword) + "\\FMAIN");
        admin.write_item(users, "gus", hash_of(kGusPassword) + "\\FMAIN\\FHOST");
    }
    // Catalogs the program as name from BP in c's account and runs it; the lines it printed.
    std::vector<std::string> run(client& c, const std::string& name, const std::vector<hcall>& calls) {
        q4test::catalog_from_bp(*m, c, name, program_of(calls));
        q4test::stream s = q4test::execute(c, name);
        EXPECT_TRUE(s.started && s.ended) << name << "\n" << c.log();
        if (!s.out.empty() && s.out.back().empty()) s.out.pop_back();
        return s.out;
    }
    // The pairs (result, errno) the program printed, one per call.
    static std::vector<std::pair<std::string, std::string>> pairs(const std::vector<std::string>& out) {
        std::vector<std::pair<std::string, std::string>> p;
        for (size_t i = 0; i + 1 < out.size(); i += 2) p.emplace_back(out[i], out[i + 1]);
        return p;
    }
};

std::string num(int v) { return std::to_string(v); }
// The machine's processes (line 0, the signaler, the flushers, the slaves) by the configuration in
// their command lines, without the clients.
std::vector<pid_t> machine_processes(const booted_machine& m) {
    std::vector<pid_t> pids;
    char client_exe[4096] = {};
    if (!realpath(booted_machine::client_path(), client_exe)) return pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string args = slurp("/proc/" + pid + "/cmdline");
        if (args.find(m.config) == std::string::npos) continue;
        char exe[4096] = {};
        if (readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1) > 0 && std::string(exe) == client_exe)
            continue;
        pids.push_back(pid_t(std::stoi(pid)));
    }
    return pids;
}

// The state letter of /proc/<pid>/stat ('T' stopped), '?' when the process is gone.
char state_of(pid_t pid) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

TEST_F(HostRight, AnOrdinaryUsersProgramReachesNothingOfTheHost) {
    const std::string disk = m->dir + "disk0.dsk", secret = m->dir + "link.secret";
    ASSERT_EQ(0, access(disk.c_str(), F_OK));
    ASSERT_EQ(0, access(secret.c_str(), F_OK)) << "q4mkmachine made no link secret";
    // Another session (the administrator's) whose slave eve aims at, and the daemons.
    client other;
    ASSERT_EQ(kOk, other.start(*m)) << other.log();
    const pid_t other_slave = other.slave();
    ASSERT_GT(other_slave, 0);
    std::vector<pid_t> daemons;
    for (pid_t p : machine_processes(*m))
        if (p != other_slave) daemons.push_back(p);
    ASSERT_GE(daemons.size(), 2u) << "line 0 and the daemons were not found";
    std::string admin_item;
    {
        client admin;
        ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
        ASSERT_EQ(kOk, admin.read_item(open_dict(admin, "USERS"), m->user, &admin_item));
    }

    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    const pid_t eve_slave = eve.slave();
    const std::string leak = m->dir + "eve.out";
    struct attempt {
        const char* what;
        hcall call;
        const char* result;  // the slot's failure value
        int err;
    };
    std::vector<attempt> tries = {
        {"the disk by its path (open)", {0, 26, {t(disk), n(O_RDONLY), n(0)}}, "-1", kEACCES},
        {"the link secret by its path (open)", {0, 26, {t(secret), n(O_RDONLY), n(0)}}, "-1", kEACCES},
        {"the disk by its path (fopen)", {0, 14, {t(disk), t("r")}}, "0", kEACCES},
        {"the disk from the account's folder up", {0, 26, {t("../../disk0.dsk"), n(O_RDONLY), n(0)}}, "-1", kEACCES},
        {"the slave's memory by /proc", {0, 26, {t("/proc/self/mem"), n(O_RDWR), n(0)}}, "-1", kEACCES},
        {"the disk removed", {0, 52, {t(disk)}}, "-1", kEACCES},
        {"a shell reading the disk", {0, 85, {t("grep -a y " + disk + " > " + leak), n(0), n(0), n(0), n(0)}}, "-1", kEPERM},
        {"a pipe from the link secret", {0, 64, {t("cat " + secret), t("r")}}, "-1", kEPERM},
        {"the machine's shared memory by its key", {0, 34, {n(m->key), n(0), n(0)}}, "-1", kEPERM},
        {"a segment attached by id", {0, 35, {n(0), n(0), n(0)}}, "-1", kEPERM},
        {"the machine's semaphores", {0, 31, {n(m->key), n(0), n(0)}}, "-1", kEPERM},
        {"another session's slave stopped", {0, 23, {n(other_slave), n(SIGSTOP)}}, "-1", kEPERM},
        {"the host's log-on of another user", {0, 102, {t("root"), t("x"), n(0)}}, "-1", kEPERM},
        {"a socket", {11, 10, {n(2), n(1), n(0)}}, "-1", kEPERM},
        {"the environment of later commands", {0, 68, {t("LD_PRELOAD=/tmp/x.so")}}, "-1", kEPERM},
    };
    for (pid_t d : daemons) tries.push_back({"a daemon killed", {0, 23, {n(d), n(SIGKILL)}}, "-1", kEPERM});
    // Descriptors the slave holds (the disk, the journal, its pipes' other ends) read or written.
    for (int fd = 3; fd < 12; ++fd) {
        tries.push_back({"a descriptor the slave holds, read", {0, 29, {n(fd), t("................"), n(8)}}, "-1", kEFAULT});
        tries.push_back({"a descriptor the slave holds, closed", {0, 3, {n(fd)}}, "-1", kEFAULT});
    }
    // Shared memory written from the program's own string: the frame buffers and the global segment.
    tries.push_back({"memcpy into a frame buffer", {0, 80, {n(int64_t(VM_BUFFER_ADDR)), t("abcdefgh"), n(8)}}, "-1", kEFAULT});
    tries.push_back({"memcpy into the MCB", {0, 80, {n(int64_t(VM_GLOBAL_ADDR)), t("abcdefgh"), n(8)}}, "-1", kEFAULT});
    std::vector<hcall> calls;
    for (const attempt& a : tries) calls.push_back(a.call);
    const auto got = pairs(run(eve, "EVE", calls));
    ASSERT_EQ(tries.size(), got.size()) << eve.log();
    for (size_t i = 0; i < tries.size(); ++i) {
        SCOPED_TRACE(tries[i].what);
        EXPECT_EQ(tries[i].result, got[i].first);
        EXPECT_EQ(num(tries[i].err), got[i].second);
    }
    // Nothing happened: no command ran, every process of the machine runs on, the other session
    // still works, the disk is there, the administrator's item is as it was.
    EXPECT_NE(0, access(leak.c_str(), F_OK));
    EXPECT_EQ(0, access(disk.c_str(), F_OK));
    EXPECT_NE('T', state_of(other_slave));
    for (pid_t d : daemons) EXPECT_NE('?', state_of(d)) << "process " << d;
    EXPECT_GT(other.open_file("DATA"), 0);
    EXPECT_GT(eve.open_file("DATA"), 0) << "eve's session goes on";
    EXPECT_EQ(eve_slave, eve.slave());
    eve.finish();
    client as_admin;
    EXPECT_NE(kOk, as_admin.start(*m, m->user, kEvePassword, "SYSTEM")) << "eve logged on as the administrator";
    as_admin.finish();
    client admin;
    ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    std::string now;
    EXPECT_EQ(kOk, admin.read_item(open_dict(admin, "USERS"), m->user, &now));
    EXPECT_EQ(admin_item, now);
}

// An ordinary user's files go to the account's folder: created, written, read back, removed.
TEST_F(HostRight, AnOrdinaryUsersFilesStayInTheAccountsFolder) {
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    const std::string folder = m->dir + "accounts/MAIN/";
    const auto got = pairs(run(eve, "EVEFILES", {
                                                    {0, 4, {t("notes.txt"), n(0600)}},
                                                    {0, 52, {t("gone.txt")}},
                                                }));
    ASSERT_EQ(2u, got.size()) << eve.log();
    EXPECT_NE("-1", got[0].first) << "p_creat in the account's folder: errno " << got[0].second;
    EXPECT_EQ(0, access((folder + "notes.txt").c_str(), F_OK));
    EXPECT_EQ("-1", got[1].first);
    EXPECT_EQ(num(ENOENT), got[1].second) << "a name of the folder that is not there";
}

// A user the administrator granted the host right runs host commands as before; taken back, the
// next session of the same user is refused them.
TEST_F(HostRight, AGrantedUsersHostCommandStillRuns) {
    const std::string out = m->dir + "gus.out";
    const hcall shell{0, 85, {t("echo granted > " + out), n(0), n(0), n(0), n(0)}};
    {
        client gus;
        ASSERT_EQ(kOk, gus.start(*m, "gus", kGusPassword, "MAIN")) << gus.log();
        const auto got = pairs(run(gus, "GUS", {shell}));
        ASSERT_EQ(1u, got.size()) << gus.log();
        EXPECT_EQ("0", got[0].first);
        EXPECT_EQ("granted\n", slurp(out));
    }
    unlink(out.c_str());
    {
        client admin;
        ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
        const int users = open_dict(admin, "USERS");
        std::string item;
        ASSERT_EQ(kOk, admin.read_item(users, "gus", &item));
        ASSERT_EQ(kOk, admin.write_item(users, "gus", attr(item, 1) + "\\FMAIN"));
    }
    client gus;
    ASSERT_EQ(kOk, gus.start(*m, "gus", kGusPassword, "MAIN")) << gus.log();
    const auto got = pairs(run(gus, "GUS2", {shell}));
    ASSERT_EQ(1u, got.size()) << gus.log();
    EXPECT_EQ("-1", got[0].first);
    EXPECT_EQ(num(EPERM), got[0].second);
    EXPECT_NE(0, access(out.c_str(), F_OK));
}

// The SQL catalog is each account's own: an ordinary user's client and TCL reach no entry of it,
// whatever name or copied D-pointer leads there; SQL DDL in each account still works.
TEST_F(HostRight, AnOrdinaryUserReachesNoAccountsSqlCatalogEntries) {
    const std::string admin_pw = m->dir + "password", eve_pw = m->dir + "eve.pw";
    std::ofstream(eve_pw) << kEvePassword << "\n";
    chmod(eve_pw.c_str(), 0644);
    auto sql = [&](const std::string& user, const std::string& pw, const std::string& account,
                   const std::string& stmt, std::string* out) {
        return m->run({q4test::tool_path("sqlshell"), "--machine", m->machine, "--user", user,
                       "--password-file", pw, "--account", account, "--flags", "2", stmt},
                      out);
    };
    std::string out;
    ASSERT_EQ(0, sql(m->user, admin_pw, "SYSTEM", "create table secrets (id int primary key, word varchar(10))", &out)) << out;
    ASSERT_EQ(0, sql("eve", eve_pw, "MAIN", "create table mine (id int primary key, note varchar(10))", &out)) << out;

    client admin;
    ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    const int catalog = admin.open_file("SQL,TABLES,");
    ASSERT_GT(catalog, 0) << "the administrator reads the catalog";
    std::string entry, mine, dptr;
    ASSERT_EQ(kOk, admin.read_item(catalog, "SECRETS;SYSTEM", &entry));
    ASSERT_EQ(kOk, admin.read_item(catalog, "MINE;MAIN", &mine));
    ASSERT_EQ(kOk, admin.read_item(open_dict(admin, "SQL,MD,"), "TABLES", &dptr));

    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    for (const char* name : {"SQL,TABLES,", "sql,tables,", "SQL,MD,", "SQL,TABLES"}) {
        EXPECT_LT(eve.open_file(name), 0) << name;
        EXPECT_LT(open_dict(eve, name), 0) << name;
    }
    // A D-pointer to the catalog copied into her own dictionary is refused, so no file number leads
    // there; her reads, writes and deletes have no catalog file to name.
    const int md = open_dict(eve, "MD");
    ASSERT_GT(md, 0);
    EXPECT_EQ(kItemFailed, eve.write_item(md, "CAT", dptr));
    EXPECT_LT(open_dict(eve, "CAT"), 0);
    EXPECT_LT(eve.open_file("CAT"), 0);
    // TCL: the verbs that would read, count, clear or delete it find no such file.
    for (const char* cmd : {"COUNT SQL,TABLES,", "LIST SQL,TABLES,", "SELECT SQL,TABLES,", "CLEAR-FILE SQL,TABLES,",
                            "DELETE-FILE SQL,TABLES,", "CLEAR-FILE DICT SQL,TABLES,"}) {
        const q4test::stream s = q4test::execute(eve, cmd);
        ASSERT_TRUE(s.ended) << cmd;
        ASSERT_FALSE(s.out.empty()) << cmd;
        EXPECT_EQ(0u, s.out.back().find("[408] File ")) << cmd << ": " << s.out.back();
    }
    eve.finish();

    // Nothing changed; SQL in each account still reads and writes the catalog.
    std::string now;
    EXPECT_EQ(kOk, admin.read_item(catalog, "SECRETS;SYSTEM", &now));
    EXPECT_EQ(entry, now);
    EXPECT_EQ(kOk, admin.read_item(catalog, "MINE;MAIN", &now));
    EXPECT_EQ(mine, now);
    EXPECT_EQ(0, sql("eve", eve_pw, "MAIN", "alter table mine add column extra varchar(5)", &out)) << out;
    EXPECT_EQ(0, sql("eve", eve_pw, "MAIN", "insert into mine values (1, 'a', 'b')", &out)) << out;
    EXPECT_EQ(0, sql("eve", eve_pw, "MAIN", "select id, note, extra from mine", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("1 rows selected")) << out;
    EXPECT_EQ(0, sql(m->user, admin_pw, "SYSTEM", "insert into secrets values (1, 'hunter2')", &out)) << out;
    EXPECT_EQ(0, sql(m->user, admin_pw, "SYSTEM", "select word from secrets", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("hunter2")) << out;
    EXPECT_EQ(0, sql("eve", eve_pw, "MAIN", "drop table mine", &out)) << out;
    EXPECT_NE(kOk, admin.read_item(catalog, "MINE;MAIN")) << "the dropped table's entry is gone";
}

}  // namespace
