// Host-program calls and CLEAR in a booted machine: a process logged on through the host-program
// interface (q4cpcalls) stacks DATA for the next command, sleeps, opens an index root and gives it
// back; a program run by the machine clears its variables and COMMON.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "catalog_module.h"
#include "progrun_run.h"
#include "machine_look.h"
#include "step_lines.h"

using q4test::client;

namespace {

class CpCalls : public q4test::machine_suite<CpCalls> {
protected:
    // The lines q4cpcalls answers for the steps, after its log-on line.
    std::vector<std::string> calls(const std::vector<std::string>& steps) const {
        std::vector<std::string> argv = {Q4_CPCALLS, m->machine, m->user, m->dir + "password", m->account};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return q4test::step_lines(*m, argv);
    }
};

// DATA is the next command's input; SLEEP waits its seconds; an index root is given back once, a
// select-list handle is not a root, and a root given back leaves its entry for the next one.
TEST_F(CpCalls, DataSleepAndTheReleaseOfAnIndexRoot) {
    std::string out;
    ASSERT_EQ(0, m->run_logged_on("sqlshell",
                                  {"--flags", "2",
                                   "create table cpt (id varchar(8) not null primary key, code char(2)); "
                                   "insert into cpt values ('r1', 'a'); create index cpt_code on cpt (code)"},
                                  &out))
        << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const std::vector<uint8_t> ask = q4test::assemble(
        *m, ".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n.str \"got \"\n"
            " input_1140 d4\n cat_1121 d3 s0 d4\n printcrlf_1157 d3\n exit_69\n");
    ASSERT_TRUE(q4test::catalog_module(c, "ASK", ask));
    c.finish();

    const std::vector<std::string> r =
        calls({"data:hello", "exec:ASK", "sleep:1", "root:CPT:A1", "clear:3", "clear:3", "list", "clear:6",
               "clearlist:6", "root:CPT:A1", "clear:9"});
    ASSERT_EQ(11u, r.size()) << testing::PrintToString(r);
    EXPECT_EQ("0", r[0]) << "DATA";
    EXPECT_EQ(0u, r[1].rfind("0 ", 0)) << r[1];
    EXPECT_NE(std::string::npos, r[1].find("got hello")) << "the command read what DATA stacked: " << r[1];
    EXPECT_EQ(0u, r[2].rfind("0 ", 0)) << r[2];
    EXPECT_GE(std::atol(r[2].c_str() + 2), 900) << "SLEEP 1 waited its second: " << r[2];
    ASSERT_EQ(0u, r[3].rfind("1 ", 0)) << "ROOT: " << r[3];
    const std::string root = r[3].substr(2);
    EXPECT_GE(std::atoi(root.c_str()), 0) << r[3];
    EXPECT_EQ("0", r[4]) << "the root is given back";
    EXPECT_EQ("-1", r[5]) << "and only once";
    ASSERT_EQ(0u, r[6].rfind("0 ", 0)) << r[6];
    EXPECT_EQ("-1", r[7]) << "a list handle is no root";
    EXPECT_EQ("0", r[8]) << "the list handle is still a list's";
    EXPECT_EQ("1 " + root, r[9]) << "the next root takes the entry given back";
    EXPECT_EQ("0", r[10]);
}

// CLEAR in a main program sets its variables and the level's COMMON to 0, a string in either
// released.
TEST_F(CpCalls, ClearSetsVariablesAndCommonToZero) {
    int status = -1;
    const std::string out = q4test::run_program(
        *m, ".common 2\n.str \"kept\"\n",
        " let_ds_1430 cm0 s0\n let_ds_1430 cm1 s0\n let_ds_1426 d0 s0\n clear_106\n let_dd_1413 d1 cm0\n"
        " let_dd_1413 d2 cm1\n",
        &status);
    q4test::expect_lines(out, "d0 f=0x101 int 0\nd1 f=0x101 int 0\nd2 f=0x101 int 0\nexit 1");
}

// A host program that logs on to one machine, off, on to a second and back writes each machine's
// items into that machine's files only: every WRITEX'd write reads back from its own machine after a
// kill of every process of both, neither holds the other's, and both check clean.
TEST(CpCallsTwoMachines, AHostProgramOnTwoMachinesInTurnLeavesBothWhole) {
    q4test::booted_machine a, b;
    ASSERT_TRUE(a.make());
    ASSERT_TRUE(b.make());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const std::string on_a = "logon:" + a.machine + ":" + a.user + ":" + a.dir + "password:" + a.account;
    const std::string on_b = "logon:" + b.machine + ":" + b.user + ":" + b.dir + "password:" + b.account;
    const std::vector<std::string> steps = {
        "write:DATA:SAME:first on A", "write:DATA:ONLYA:A alone", "writex", "logoff",
        on_b, "write:DATA:SAME:on B", "write:DATA:ONLYB:B alone", "writex", "read:DATA:SAME", "read:DATA:ONLYA",
        "logoff",
        on_a, "read:DATA:SAME", "read:DATA:ONLYB", "write:DATA:SAME:on A", "writex", "logoff",
        on_b, "write:DATA:LATEB:B again", "writex"};
    std::vector<std::string> argv = {Q4_CPCALLS, a.machine, a.user, a.dir + "password", a.account};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    ASSERT_EQ(0, a.run(argv, &out)) << out;
    std::istringstream in(out);
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);) r.push_back(l);
    ASSERT_EQ(steps.size() + 1, r.size()) << out;
    // Every step answered 0 but the reads: 1 and the text when found, -1 when not.
    for (size_t k : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 18, 19, 20}) EXPECT_EQ("0", r[k]) << k << ": " << out;
    EXPECT_EQ("1 on B", r[9]) << out;
    EXPECT_EQ("-1", r[10]) << "B holds no item of A: " << out;
    EXPECT_EQ("1 first on A", r[13]) << out;
    EXPECT_EQ("-1", r[14]) << "A holds no item of B: " << out;

    for (q4test::booted_machine* m : {&a, &b}) {
        for (int pid : q4test::look_at(*m).pids) kill(pid, SIGKILL);
        EXPECT_EQ(0, q4test::stop_and_check(*m, &out)) << out;
        m->running = false;
    }
    struct expect_item {
        q4test::booted_machine* m;
        const char* id;
        const char* text;   // null: absent
    } items[] = {
        {&a, "SAME", "on A"}, {&a, "ONLYA", "A alone"}, {&a, "ONLYB", nullptr}, {&a, "LATEB", nullptr},
        {&b, "SAME", "on B"}, {&b, "ONLYB", "B alone"}, {&b, "LATEB", "B again"}, {&b, "ONLYA", nullptr},
    };
    for (q4test::booted_machine* m : {&a, &b}) {
        ASSERT_TRUE(m->start());
        client c;
        ASSERT_EQ(0, c.start(*m)) << c.log();
        const int f = c.open_file("DATA");
        for (const expect_item& e : items) {
            if (e.m != m) continue;
            SCOPED_TRACE(std::string(m == &a ? "A " : "B ") + e.id);
            std::string t;
            const int rc = c.read_item(f, e.id, &t);
            if (e.text) {
                EXPECT_EQ(0, rc);
                EXPECT_EQ(e.text, t);
            } else {
                EXPECT_NE(0, rc) << t;
            }
        }
        c.finish();
        EXPECT_TRUE(m->stop());
        EXPECT_EQ(0, m->run({q4test::booted_machine::machine_path(), "check", m->dir}, &out)) << out;
    }
}

}  // namespace
