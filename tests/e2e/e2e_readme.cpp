// The README's recipes, run as a new user runs them: every shell block of its "Recipes" section,
// in order and as written, from the repository's folder, on fresh machines in a private folder, with
// the answers each recipe promises looked for in what they print. scripts/run, which one recipe
// runs, is given the tree under test as its build folder, which is up to date and not built again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/q4client_run.h"

namespace {

// The shell blocks (```sh ... ```) between the README's "## Recipes" and the next section.
std::vector<std::string> recipe_blocks() {
    std::ifstream f(std::string(Q4_SOURCE_DIR) + "/README.md");
    std::vector<std::string> blocks;
    std::string line, block;
    bool in_section = false, in_block = false;
    while (std::getline(f, line)) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## Recipes";
        if (!in_section) continue;
        if (!in_block && line == "```sh") {
            in_block = true;
            block.clear();
        } else if (in_block && line == "```") {
            in_block = false;
            blocks.push_back(block);
        } else if (in_block) {
            block += line + "\n";
        }
    }
    return blocks;
}

TEST(ReadmeRecipes, RunAsWritten) {
    const std::vector<std::string> blocks = recipe_blocks();
    ASSERT_GE(blocks.size(), 8u) << "the README's recipes were not found";
    char tmpl[] = "/tmp/q4rdXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    chmod(tmpl, 0755);  // the machine's host user reaches its folder inside
    const std::string dir = tmpl, machine = dir + "/m", pw = dir + "/pw", demo = dir + "/d", copy = dir + "/c";
    std::string script = "set -euo pipefail\n";
    for (const std::string& b : blocks) script += b;
    std::ofstream(dir + "/recipes.sh") << script;
    RunResult r = run_program("/bin/bash", {dir + "/recipes.sh"}, Q4_SOURCE_DIR,
                              {"Q4=" + std::string(Q4_TEST_BINARY_DIR), "M=" + machine, "PW=" + pw, "D=" + demo,
                               "C=" + copy});
    const std::string out = r.out + r.err;
    EXPECT_EQ(0, r.status) << out;
    for (const char* want : {
             "Lock flags",                               // learned from the help
             "[2] str \"Customer7\\FParis\"",           // the update under the item's lock
             "[402] Verb not found: NOSUCHVERB",         // a command that failed, codes 0 0
             "[403] File NOTES created.",
             "[423] Program GREET cataloged.",           // the subroutine
             "[1] str \"Hello, world\"",
             "[423] Program SETTOWN cataloged.",          // the subroutine under a transaction
             "[1] str \"done\"",
             "[1] str \"no such customer\"",           // its rollback
             "[2] str \"Customer7\\FLyon\"",
             "reply 30106 (the subroutine ran and ended with ABORT)",   // answers that say what happened
             "reply 30105 (the subroutine could not be called",
             "reply 14024 (no such file",
             "text=\"[426] Run-time error 24 in program HALVES, line 0. Division by zero; the result is 0.\"",
             "C7       Customer7",                       // the item id named by a dictionary item
             "[2] str \"Copy7\"",                       // a copy running beside its original
             "[SQL503] 3 rows selected.",                 // the join of orders and their lines
             "INK",
             "Customer7",                                 // SQL over a file made without SQL
             "q4api_slave starting, argc = ",              // the start-up trace
             "log-on refused: unknown user or wrong password", // refused log-ons told apart
             "log-on refused: no such account",
             "it is a folder (give ",
             "stopped",
             "[2] str \"Hello\\Ffrom the demonstration machine\"",  // scripts/run in $Q4_DEMO
         })
        EXPECT_NE(std::string::npos, out.find(want)) << want << "\n" << out;
    // The boot's log ends saying the boot went well, after line 0's own end (which reads like a crash).
    const std::string log = read_file(machine + "/q4machine.log");
    const size_t ended = log.find("Q4 process terminated. Line 0. Code 0"), said = log.find("the boot is complete");
    EXPECT_NE(std::string::npos, said) << log;
    EXPECT_TRUE(ended == std::string::npos || ended < said) << log;
    // scripts/run made its machine where Q4_DEMO said.
    EXPECT_EQ(0, access((demo + "/tesk0").c_str(), F_OK)) << out;
    // Whatever happened, the machine stops and the folder goes.
    for (const std::string& m : {machine, demo, copy})
        run_program(q4test::tool_path("q4machine"), {"stop", m}, dir);
    remove_tree(dir);
}

}  // namespace
