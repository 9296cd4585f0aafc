// Two ordinary accounts made as the README shows (q4mkmachine --add-account, --add-user): the user
// added logs on to its own account and to no other, and a user of one account reaches none of the
// other's files or tables by any name: the account syntax, a D- or Q-pointer (written by the user or
// by the administrator), TCL, SQL and a program's OPEN. The catalog program changes only the
// session's own account.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"

using q4test::client;

namespace {

using namespace q4test::codes;

// eve's password, in a file of the test's own: q4mkmachine reads it there (never on a command line).
const std::string& eve_password() {
    static const std::string pw = "eve-" + std::to_string(::getpid()) + "-pw";
    return pw;
}
std::string eve_password_file() { return "/tmp/q4acct2." + std::to_string(::getpid()) + ".pw"; }

// The first user is the administrator (--system) of MAIN; account OTHER is eve's alone.
class Accounts2 : public q4test::machine_suite<Accounts2> {
protected:
    static void SetUpTestSuite() {
        const std::string f = eve_password_file();
        std::ofstream(f) << eve_password() << "\n";
        ::chmod(f.c_str(), 0600);
        boot({"--system", "--add-account", "OTHER", "--add-user", "eve:OTHER:" + f});
        std::remove(f.c_str());
    }
};

int open_dict(client& c, const std::string& name) {
    q4test::reply r = c.req("34 1 s:" + name);
    return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
}

std::string all(const q4test::stream& s) {
    std::string t;
    for (const std::string& l : s.out) t += l + "\n";
    return t;
}

// A subroutine that opens `name` and answers "opened" or "refused" in its argument.
std::string opener(const std::string& name) {
    return ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.itemps 1\n.str \"\"\n.str \"" + name +
           "\"\n.str \"opened\"\n.str \"refused\"\n"
           " open_48 x0 d0 s0 s1\n b_false_1007 @no x0\n let_ds_1428 &0 s2\n return_82\n"
           "no:\n let_ds_1428 &0 s3\n return_82\n";
}

std::string subcall_answer(client& c, const std::string& name) {
    const q4test::reply r = c.req("52 1 s:" + name + " s:x");
    return r.code == 0 && !r.v.empty() ? r.v.back() : "answer " + std::to_string(r.code);
}

TEST_F(Accounts2, TheUserAddedLogsOnToItsOwnAccountOnly) {
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", eve_password(), "OTHER")) << eve.log();
    const int data = eve.open_file("DATA");
    ASSERT_GT(data, 0);
    EXPECT_EQ(kOk, eve.write_item(data, "E1", "eve's"));
    EXPECT_EQ(std::string::npos, all(q4test::execute(eve, "WHO")).find("MAIN"));
    eve.finish();
    for (const char* account : {"MAIN", "SYSTEM"}) {
        client c;
        EXPECT_NE(kOk, c.start(*m, "eve", eve_password(), account)) << account;
    }
    client wrong;
    EXPECT_NE(kOk, wrong.start(*m, "eve", m->password, "OTHER"));
}

// Everything a user of MAIN tries against OTHER's files and tables leaves them as eve made them.
TEST_F(Accounts2, AUserOfOneAccountReachesNoFileOrTableOfAnother) {
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", eve_password(), "OTHER")) << eve.log();
    const int edata = eve.open_file("DATA");
    ASSERT_GT(edata, 0);
    ASSERT_EQ(kOk, eve.write_item(edata, "SECRET", "eve's own"));
    q4test::execute(eve, "SQL CREATE TABLE evet (id INT NOT NULL PRIMARY KEY, v VARCHAR(8))");
    q4test::execute(eve, "SQL INSERT INTO evet VALUES (1, 'mine')");
    ASSERT_NE(std::string::npos, all(q4test::execute(eve, "SQL SELECT v FROM evet")).find("mine"));
    std::string data_dptr;
    const int emd = open_dict(eve, "MD");
    ASSERT_GT(emd, 0);
    ASSERT_EQ(kOk, eve.read_item(emd, "DATA", &data_dptr));
    ASSERT_EQ('D', data_dptr[0]) << data_dptr;

    // The administrator may name OTHER's DATA in MAIN's dictionary: MAIN's users still may not follow it.
    {
        client admin;
        ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
        const int main_md = open_dict(admin, "MAIN,MD,");
        ASSERT_GT(main_md, 0);
        ASSERT_EQ(kOk, admin.write_item(main_md, "PLANTED", data_dptr));
        admin.finish();
    }

    client bob;
    ASSERT_EQ(kOk, bob.start(*m)) << bob.log();
    for (const char* name : {"OTHER,DATA,", "other,data,", "OTHER,DATA", "OTHER,MD,", "OTHER,EVET,", "PLANTED"}) {
        EXPECT_EQ(-kNoFile, bob.open_file(name)) << name;
        EXPECT_EQ(-kNoFile, open_dict(bob, name)) << name;
    }
    const int md = open_dict(bob, "MD");
    ASSERT_GT(md, 0);
    // Neither a copy of OTHER's D-pointer nor a Q-pointer to its file is written or followed.
    EXPECT_EQ(kItemFailed, bob.write_item(md, "COPY", data_dptr));
    const std::string by_attr = "65 " + std::to_string(md) + " 0 ";
    EXPECT_EQ(kOk, bob.req(by_attr + "1 s:PART \"D\"").code);
    EXPECT_EQ(kOk, bob.req(by_attr + "3 s:PART \"" + data_dptr.substr(data_dptr.rfind("\\F", data_dptr.size() - 4) + 2) + "\"").code);
    bob.write_item(md, "QPTR", "Q\\FOTHER\\FDATA");
    for (const char* name : {"COPY", "PART", "QPTR"}) {
        EXPECT_EQ(-kNoFile, bob.open_file(name)) << name;
        EXPECT_EQ(-kNoFile, open_dict(bob, name)) << name;
    }
    // TCL.
    for (const char* command : {"LIST OTHER,DATA,", "COUNT OTHER,DATA,", "CLEAR-FILE OTHER,DATA,", "DELETE-FILE OTHER,DATA,",
                                "LIST PLANTED", "CLEAR-FILE PLANTED", "DELETE-FILE PLANTED"}) {
        const std::string said = all(q4test::execute(bob, command));
        EXPECT_EQ(std::string::npos, said.find("SECRET")) << command << "\n" << said;
        EXPECT_EQ(std::string::npos, said.find("cleared")) << command << "\n" << said;
        EXPECT_EQ(std::string::npos, said.find("deleted")) << command << "\n" << said;
    }
    // SQL, which reaches tables through the catalog program and the account syntax.
    for (const char* sql : {"SELECT * FROM OTHER.evet", "SELECT * FROM OTHER.DATA", "INSERT INTO OTHER.evet VALUES (2, 'bob')",
                            "UPDATE OTHER.evet SET v = 'bob'", "DELETE FROM OTHER.evet", "ALTER TABLE OTHER.evet ADD w INT",
                            "DROP TABLE OTHER.evet", "CREATE TABLE OTHER.bobt (id INT NOT NULL PRIMARY KEY)"}) {
        const std::string said = all(q4test::execute(bob, std::string("SQL ") + sql));
        EXPECT_EQ(std::string::npos, said.find("mine")) << sql << "\n" << said;
    }
    // A program's OPEN.
    ASSERT_TRUE(q4test::catalog_from_bp(*m, bob, "OPENOTHER", opener("OTHER,DATA,")));
    ASSERT_TRUE(q4test::catalog_from_bp(*m, bob, "OPENPLANT", opener("PLANTED")));
    ASSERT_TRUE(q4test::catalog_from_bp(*m, bob, "OPENOWN", opener("DATA")));
    EXPECT_EQ("refused", subcall_answer(bob, "OPENOTHER"));
    EXPECT_EQ("refused", subcall_answer(bob, "OPENPLANT"));
    EXPECT_EQ("opened", subcall_answer(bob, "OPENOWN"));
    bob.finish();

    // eve's file and table are as she left them, and hers alone: her own program opens her file,
    // not MAIN's.
    EXPECT_EQ(-kNoFile, eve.open_file("MAIN,DATA,"));
    std::string now;
    EXPECT_EQ(kOk, eve.read_item(edata, "SECRET", &now));
    EXPECT_EQ("eve's own", now);
    const std::string rows = all(q4test::execute(eve, "SQL SELECT id, v FROM evet"));
    EXPECT_NE(std::string::npos, rows.find("mine")) << rows;
    EXPECT_EQ(std::string::npos, rows.find("bob")) << rows;
    EXPECT_EQ(-kNoFile, eve.open_file("BOBT"));
    ASSERT_TRUE(q4test::catalog_from_bp(*m, eve, "OPENMAIN", opener("MAIN,DATA,")));
    EXPECT_EQ("refused", subcall_answer(eve, "OPENMAIN"));
    eve.finish();
}

// The catalog program keeps to the session's account: a table made in MAIN is MAIN's, and eve,
// naming it, neither reads nor drops it.
TEST_F(Accounts2, TablesStayWithTheAccountThatMadeThem) {
    client bob;
    ASSERT_EQ(kOk, bob.start(*m)) << bob.log();
    q4test::execute(bob, "SQL CREATE TABLE bobt2 (id INT NOT NULL PRIMARY KEY, v VARCHAR(8))");
    q4test::execute(bob, "SQL INSERT INTO bobt2 VALUES (1, 'bobs')");
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", eve_password(), "OTHER")) << eve.log();
    for (const char* sql : {"SELECT * FROM MAIN.bobt2", "DROP TABLE MAIN.bobt2", "DELETE FROM MAIN.bobt2"}) {
        const std::string said = all(q4test::execute(eve, std::string("SQL ") + sql));
        EXPECT_EQ(std::string::npos, said.find("bobs")) << sql << "\n" << said;
    }
    EXPECT_EQ(-kNoFile, eve.open_file("MAIN,BOBT2,"));
    eve.finish();
    EXPECT_NE(std::string::npos, all(q4test::execute(bob, "SQL SELECT v FROM bobt2")).find("bobs"));
    bob.finish();
}

}  // namespace
