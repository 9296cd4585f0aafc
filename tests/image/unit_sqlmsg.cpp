// The SQL engine's messages in the machine's message file: every number the engine raises or
// completes with has a line of text after the machine's own lines, found by its name "SQLnnn".
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/tcl/tcl.h"

extern "C" {
extern const unsigned char q4_msg_txt[];
extern const unsigned long q4_msg_txt_len;
}

namespace {

// The quoted text of each line of the message file, by line number.
std::vector<std::string> message_file() {
    std::istringstream in(std::string(reinterpret_cast<const char*>(q4_msg_txt), q4_msg_txt_len));
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        const size_t b = line.find('"'), e = line.rfind('"');
        texts.push_back(b != std::string::npos && e > b ? line.substr(b + 1, e - b - 1) : "");
    }
    return texts;
}

TEST(SqlMessages, EachNumberHasOneLineOfTextAfterTheMachinesOwn) {
    const std::vector<std::string> texts = message_file();
    ASSERT_EQ(size_t(vr::kSqlFirstLine) + vr::kSqlMessageCount, texts.size()) << "the SQL lines are the last ones";
    std::set<int> seen;
    for (size_t k = 0; k < vr::kSqlMessageCount; ++k) {
        const int number = vr::kSqlMessages[k];
        EXPECT_TRUE(seen.insert(number).second) << "SQL message " << number << " twice";
        const std::string& t = texts[size_t(vr::kSqlFirstLine) + k];
        EXPECT_FALSE(t.empty()) << number;
        EXPECT_EQ(std::string::npos, t.find("%s", t.find("%s") + 1)) << number << ": one argument at most";
        char name[16];
        std::snprintf(name, sizeof name, "SQL%03d", number);
        EXPECT_EQ(vr::kSqlFirstLine + int(k), vr::sql_message_line(name)) << name;
    }
    // the completion messages and the failures every statement path can end with
    for (int n : {3, 26, 62, 70, 98, 100, 109, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511, 512, 513})
        EXPECT_TRUE(seen.count(n)) << "SQL message " << n << " has no text";
    EXPECT_EQ("%s rows selected.", texts[size_t(vr::sql_message_line("SQL503"))]);
}

TEST(SqlMessages, OtherNamesHaveNoSqlLine) {
    for (const char* name : {"SQL016", "SQL50", "SQL5030", "SQLx03", "sql503", "503", "B503", "", "SQL"})
        EXPECT_EQ(0, vr::sql_message_line(name)) << name;
}

}  // namespace
