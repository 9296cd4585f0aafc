// Accounts stay apart, end to end: a user of one account reaches no file of the SYSTEM account (the
// users file above all), neither through the account syntax nor through a D-pointer copied into a
// dictionary, and no D-pointer leads anywhere but to a file the machine made as it was made. A user
// of the SYSTEM account still manages the users.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"

using q4test::client;

namespace {

using namespace q4test::codes;

// The first user may also log on to SYSTEM: it is the administrator that adds the other users.
class Accounts : public q4test::machine_suite<Accounts> {
protected:
    static void SetUpTestSuite() { boot({"--system"}); }
};

// Attribute k (from 1) of a text as q4client shows it (attributes separated by \F).
std::string attr(const std::string& shown_text, int k) {
    size_t b = 0;
    for (int i = 1; i < k; ++i) {
        b = shown_text.find("\\F", b);
        if (b == std::string::npos) return "";
        b += 2;
    }
    const size_t e = shown_text.find("\\F", b);
    return shown_text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Opens the dictionary section of a file (the users file is one section of its own): its file
// number, or -reply code.
int open_dict(client& c, const std::string& name) {
    q4test::reply r = c.req("34 1 s:" + name);
    return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
}

struct admin_view {
    std::string users_dptr;  // SYSTEM's D-pointer of the users file
    std::string data_dptr;   // MAIN's D-pointer of DATA's dictionary
    std::string first_user;  // the users file's items as they stood
    std::string second_user;
};

// As the administrator: adds "bob" (the first user's password, account MAIN) and reads what the
// intruder will try to reach.
void prepare(const q4test::booted_machine& m, admin_view* v) {
    client admin;
    ASSERT_EQ(kOk, admin.start(m, m.user, m.password, "SYSTEM")) << admin.log();
    const int users = open_dict(admin, "USERS");
    const int md = open_dict(admin, "MD");
    const int main_md = open_dict(admin, "MAIN,MD,");
    ASSERT_GT(users, 0);
    ASSERT_GT(md, 0);
    ASSERT_GT(main_md, 0);
    ASSERT_EQ(kOk, admin.read_item(users, m.user, &v->first_user));
    ASSERT_EQ(kOk, admin.write_item(users, "bob", attr(v->first_user, 1) + "\\FMAIN"));
    ASSERT_EQ(kOk, admin.read_item(md, "USERS", &v->users_dptr));
    ASSERT_EQ(kOk, admin.read_item(main_md, "DATA", &v->data_dptr));
    // The administrator may name the users file in MAIN's dictionary: the account still may not follow it.
    ASSERT_EQ(kOk, admin.write_item(main_md, "STOLEN", v->users_dptr));
    ASSERT_EQ(kOk, admin.read_item(users, "bob", &v->second_user));
}

TEST_F(Accounts, AUserOfAnotherAccountReachesNoSystemFile) {
    admin_view v;
    prepare(*m, &v);
    if (HasFatalFailure()) return;
    ASSERT_EQ("D", attr(v.users_dptr, 1)) << v.users_dptr;

    client bob;
    ASSERT_EQ(kOk, bob.start(*m, "bob", m->password, "MAIN")) << bob.log();
    // The account's own files and the public ones still open.
    EXPECT_GT(bob.open_file("DATA"), 0);
    EXPECT_GT(bob.open_file("MAIN,DATA,"), 0);
    for (const char* name : {"SYSTEM,USERS,", "SYSTEM,MD,", "SYSTEM,USERS", "system,users,", "STOLEN"}) {
        EXPECT_EQ(-kNoFile, bob.open_file(name)) << name;
        EXPECT_EQ(-kNoFile, open_dict(bob, name)) << name;
    }
    const int md = open_dict(bob, "MD");
    ASSERT_GT(md, 0);
    // No D-pointer that leads outside what the machine made for a file the account may use is written.
    const std::string dict_base = attr(v.data_dptr, 2), dict_mod = attr(v.data_dptr, 3);
    struct row {
        const char* what;
        std::string dptr;
    } rows[] = {
        {"the users file", v.users_dptr},
        {"frame 1", "D\\F1\\F1\\FU"},
        {"the first frame of the PCBs", "D\\F40\\F8\\FU"},
        {"a file's groups with another modulo", "D\\F" + dict_base + "\\F" + std::to_string(std::stoi(dict_mod) + 1) + "\\FU"},
        {"a file's groups from its second", "D\\F" + std::to_string(std::stoi(dict_base) + 1) + "\\F" + dict_mod + "\\FU"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(kItemFailed, bob.write_item(md, "MINE", r.dptr)) << r.what;
        // Built attribute by attribute, the same item is refused by the write that makes it one.
        const std::string v = "65 " + std::to_string(md) + " 0 ";
        EXPECT_EQ(kOk, bob.req(v + "1 s:PART \"D\"").code) << r.what;
        EXPECT_EQ(kOk, bob.req(v + "3 s:PART \"" + attr(r.dptr, 3) + "\"").code) << r.what;
        EXPECT_EQ(kItemFailed, bob.req(v + "2 s:PART \"" + attr(r.dptr, 2) + "\"").code) << r.what;
        EXPECT_EQ(-kNoFile, open_dict(bob, "MINE")) << r.what;
        EXPECT_EQ(-kNoFile, open_dict(bob, "PART")) << r.what;
    }
    // A D-pointer to a file the account may use is still written and followed.
    EXPECT_EQ(kOk, bob.write_item(md, "ALIAS", v.data_dptr));
    EXPECT_GT(open_dict(bob, "ALIAS"), 0);
    bob.finish();

    // Nothing of the users file changed; the administrator still reads and manages it.
    client admin;
    ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    const int users = open_dict(admin, "SYSTEM,USERS,");
    ASSERT_GT(users, 0);
    std::string now;
    EXPECT_EQ(kOk, admin.read_item(users, m->user, &now));
    EXPECT_EQ(v.first_user, now);
    EXPECT_EQ(kOk, admin.read_item(users, "bob", &now));
    EXPECT_EQ(v.second_user, now);
    EXPECT_EQ(kNoItem, admin.read_item(users, "intruder"));
    // The frames below the files are no file even for the administrator.
    const int main_md = open_dict(admin, "MAIN,MD,");
    EXPECT_EQ(kItemFailed, admin.write_item(main_md, "F1", "D\\F1\\F1\\FU"));
    EXPECT_EQ(kOk, admin.req("14 " + std::to_string(users) + " 0 s:bob").code);
    admin.finish();
    client gone;
    EXPECT_NE(kOk, gone.start(*m, "bob", m->password, "MAIN"));
}

TEST_F(Accounts, FilesMadeLaterAreRegisteredAndForgottenWithTheirName) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    ASSERT_TRUE(q4test::execute(c, "CREATE-FILE LATER 1 3").ended);
    const int md = open_dict(c, "MD");
    ASSERT_GT(md, 0);
    std::string dict_dptr;
    ASSERT_EQ(kOk, c.read_item(md, "LATER", &dict_dptr));
    const int f = c.open_file("LATER");
    ASSERT_GT(f, 0);
    EXPECT_EQ(kOk, c.write_item(f, "x", "y"));
    // Once deleted, a D-pointer copied before leads nowhere: its frames may become another file's.
    ASSERT_TRUE(q4test::execute(c, "DELETE-FILE LATER").ended);
    EXPECT_EQ(-kNoFile, c.open_file("LATER"));
    EXPECT_EQ(kItemFailed, c.write_item(md, "LATER2", dict_dptr));
}

}  // namespace
