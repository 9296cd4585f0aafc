// The string, dynamic-array and conversion requests and the data sets end to end: q4client drives
// the product's q4api_slave against a booted machine, whose conversion processor serves the codes
// the run time does not convert itself (dates, times, hexadecimal, file translations).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "common/machine/request_codes.h"

using q4test::booted_machine;
using q4test::client;
using q4test::reply;

namespace {

using namespace q4test::codes;

class Strings : public q4test::session_suite<Strings> {};

std::string line(const reply& r) { return q4test::reply_line(r); }

struct request_case {
    const char* what;
    const char* request;
    const char* answer;
};

// Each handler's own argument order (new text before the array, format before the value, the array
// before the value searched for, the character lists before the string), its edges, and the codes the
// machine's conversion processor serves.
const request_case kCases[] = {
    {"ALPHA answers its result alone", "1 \"abc\"", "1"},
    {"ALPHA of a digit", "1 \"ab1\"", "0"},
    {"CONVERT lists first", "9 \"ab\" \"xy\" \"aabbc\"", "0|xxyyc"},
    {"COUNT", "10 \"a,b,c\" \",\"", "0|2"},
    {"DCOUNT", "10 \"a,b,c\" \",\"", "0|2"},
    {"DCOUNT of fields", "13 \"a,b,c\" \",\"", "0|3"},
    {"DCOUNT of nothing", "13 \"\" \",\"", "0|0"},
    {"EXTRACT an attribute", "16 2 0 0 \"a\\Fb\\Vc\"", "0|b\\Vc"},
    {"EXTRACT a value", "16 2 2 0 \"a\\Fb\\Vc\"", "0|c"},
    {"EXTRACT of nothing named", "16 0 0 0 \"a\\Fb\"", "0|"},
    {"EXTRACT with a negative part", "16 1 -1 0 \"a\\Fb\"", "0|"},
    {"FIELD with COL1 and COL2", "17 2 1 \"a.bb.c\" \".\"", "0|bb|2|5"},
    {"FIELD of occurrence 0 is the first", "17 0 1 \"a.bb.c\" \".\"", "0|a|0|2"},
    {"FIELDSTORE", "18 2 1 \"a.b.c\" \".\" \"X\"", "0|a.X.c"},
    {"FMT format first", "22 \"R2\" \"3.14159\"", "0|0|3.14"},
    {"FMT of a mask to width", "22 \"R#6\" \"ab\"", "0|0|    ab"},
    {"FMT of a date mask goes to the machine", "22 \"D2/\" \"0\"", "0|0|12/31/67"},
    {"ICONV of a date", "26 \"12/31/1967\" \"D\"", "0|0|0"},
    {"ICONV of nothing", "26 \"\" \"D\"", "0|1|"},
    {"ICONV of a time", "26 \"01:01:01\" \"MT\"", "0|0|3661"},
    {"ICONV of a twelve-hour time", "26 \"01:30PM\" \"MTH\"", "0|0|48600"},
    {"ICONV of hexadecimal", "26 \"4142\" \"MX\"", "0|0|AB"},
    {"ICONV of a day month year", "26 \"9 APR 1968\" \"D\"", "0|0|100"},
    {"ICONV of a date that is none", "26 \"31/31/1967\" \"D\"", "0|0|"},
    {"INSERT new text before the array", "28 2 0 0 \"X\" \"a\\Fb\"", "0|a\\FX\\Fb"},
    {"LOCATE unordered", "30 1 0 0 \"a\\Vb\\Vc\" \"b\" \"\"", "0|2|1"},
    {"LOCATE ordered, not found", "30 1 0 0 \"a\\Vc\" \"b\" \"AL\"", "0|2|0"},
    {"OCONV of a date", "33 \"100\" \"D\"", "0|0|09 APR 1968"},
    {"OCONV of a date with slashes", "33 \"0\" \"D4/\"", "0|0|12/31/1967"},
    {"OCONV of a European date", "33 \"0\" \"D2-E\"", "0|0|31-12-67"},
    {"OCONV of the year", "33 \"10000\" \"DY\"", "0|0|1995"},
    {"OCONV of the month's name", "33 \"100\" \"DMA\"", "0|0|APRIL"},
    {"OCONV of the weekday", "33 \"0\" \"DWA\"", "0|0|SUNDAY"},
    {"OCONV of the quarter", "33 \"100\" \"DQ\"", "0|0|2"},
    {"OCONV of a time", "33 \"3661\" \"MTS\"", "0|0|01:01:01"},
    {"OCONV of a twelve-hour time", "33 \"48600\" \"MTH\"", "0|0|01:30PM"},
    {"OCONV of hexadecimal", "33 \"AB\" \"MX\"", "0|0|4142"},
    {"OCONV of a value that is no date", "33 \"x\" \"D\"", "0|0|x"},
    {"OCONV done by the run time", "33 \"1234\" \"MD2\"", "0|0|12.34"},
    {"REPLACE new text before the array", "46 2 0 0 \"X\" \"a\\Fb\\Fc\"", "0|a\\FX\\Fc"},
    {"STRDEL", "51 2 0 0 \"a\\Fb\\Fc\"", "0|a\\Fc"},
    {"COL1 is not served", "7", "30096"},
    {"COL2 is not served", "8", "30096"},
    {"TRIM is not served", "58", "30096"},
    {"LOWER is not served", "32", "30096|"},
    {"RAISE is not served", "36", "30096|"},
    {"a NUL ends a string argument", "10 \"a,b\\x00,c\" \",\"", "0|1"},
};

TEST_F(Strings, EachHandlerTakesItsArgumentsInItsOwnOrder) {
    for (const request_case& k : kCases) EXPECT_EQ(k.answer, line(c.req(k.request))) << k.what << ": " << k.request;
}

TEST_F(Strings, AConversionsStatusIsItsOwnNotAnEarlierFailures) {
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    // A read of a missing item leaves a failure in the interface's error number.
    EXPECT_EQ(kNoItem, c.read_item(f, "NO.SUCH.ITEM"));
    EXPECT_EQ("0|0|12/31/67", line(c.req("33 \"0\" \"D2/\"")));
    EXPECT_EQ("0|0|0", line(c.req("26 \"12/31/67\" \"D2/\"")));
    EXPECT_EQ("0|0|3.14", line(c.req("22 \"R2\" \"3.14159\"")));
}

TEST_F(Strings, TranslationsReadTheNamedFile) {
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, c.write_item(f, "K1", "one\xFEtwo"));
    EXPECT_EQ("0|0|two", line(c.req("33 \"K1\" \"TDATA;X;;2\"")));
    EXPECT_EQ("0|0|one", line(c.req("33 \"K1\" \"TDATA;X;1;1\"")));
    EXPECT_EQ("0|0|", line(c.req("33 \"K9\" \"TDATA;X;;2\"")));
    EXPECT_EQ("0|0|K9", line(c.req("33 \"K9\" \"TDATA;C;;2\"")));
    EXPECT_EQ("0|0|two\\Vtwo", line(c.req("33 \"K1\\VK1\" \"TDATA;X;;2\"")));
    // A file the account does not have leaves the value as it was.
    EXPECT_EQ("0|0|K1", line(c.req("33 \"K1\" \"TNOFILE;X;;2\"")));
}

// A dictionary item: attribute 2 the attribute number, 7 and 8 the codes.
std::string dict_item(const std::string& attr, const std::string& code7, const std::string& code8 = "") {
    return "A\xFE" + attr + "\xFE\xFE\xFE\xFE\xFE" + code7 + "\xFE" + code8;
}

class DataSets : public Strings {
protected:
    void SetUp() override {
        Strings::SetUp();
        reply d = c.req("34 1 s:DATA");
        ASSERT_EQ(kOk, d.code);
        const int dict = std::atoi(d.v[1].c_str());
        ASSERT_EQ(kOk, c.write_item(dict, "NAME", dict_item("1", "")));
        ASSERT_EQ(kOk, c.write_item(dict, "PRICE", dict_item("2", "MD2")));
        ASSERT_EQ(kOk, c.write_item(dict, "WHEN", dict_item("3", "D2/")));
        ASSERT_EQ(kOk, c.write_item(dict, "LEN", dict_item("9999", "")));
        ASSERT_EQ(kOk, c.write_item(dict, "TOTAL", dict_item("0", "", "F;2;C2;*")));
        ASSERT_EQ(kOk, c.write_item(dict, "NOTE", dict_item("4", "T")));
        f = c.open_file("DATA");
        ASSERT_GT(f, 0);
    }
    std::string file() const { return std::to_string(f); }
    int f = 0;
};

TEST_F(DataSets, ReadsConvertEachFieldAndMarkAMissingItem) {
    ASSERT_EQ(kOk, c.write_item(f, "I1", "Smith\xFE" "1234\xFE" "100\xFEnote"));
    const reply r = c.req("78 " + file() + " 0 \"NOPE\\RI1\" \"\" \"NAME\\FPRICE\\FWHEN\\FLEN\\FNOSUCH\\FNAME\"");
    // The last item was read; the first one's read failed and left an empty segment.
    EXPECT_EQ("0|-22\\R0\\R|-1\\R0\\R|\\RSmith\\F12.34\\F04/09/68\\F19\\FI1\\FSmith", line(r));
    // An F code through the user exit: twice attribute 2.
    EXPECT_EQ("0|0\\R|0\\R|2468", line(c.req("78 " + file() + " 0 \"I1\" \"\" \"TOTAL\"")));
}

TEST_F(DataSets, WritesConvertBackCreateOnlyMissingItemsAndKeepNulBytes) {
    ASSERT_EQ(kOk, c.write_item(f, "W1", "old\xFE" "1\xFE" "2\xFEkeep"));
    EXPECT_EQ("0|0\\R0\\R|0\\R0\\R",
              line(c.req("82 " + file() + " 0 \"W1\\RW2\" \"Jones\\F56.78\\F01/01/68\\Fskip\\RNew\" "
                         "\"NAME\\FPRICE\\FWHEN\\FNOTE\"")));
    std::string text;
    ASSERT_EQ(kOk, c.read_item(f, "W1", &text));
    EXPECT_EQ("Jones\\F5678\\F1\\Fkeep", text);   // the T code's field is not written
    // Each field replaces the first value of its attribute: the empty ones stand as empty attributes.
    ASSERT_EQ(kOk, c.read_item(f, "W2", &text));
    EXPECT_EQ("New\\F\\F", text);
    // A NUL byte inside a segment is part of the value: the item is three bytes long.
    EXPECT_EQ("0|0\\R|0\\R", line(c.req("82 " + file() + " 0 \"W3\" \"A\\x00B\" \"NAME\"")));
    EXPECT_EQ("0|0\\R|0\\R|3", line(c.req("78 " + file() + " 0 \"W3\" \"\" \"LEN\"")));
    EXPECT_EQ("0|0\\R|0\\R|A\\x00B", line(c.req("78 " + file() + " 0 \"W3\" \"\" \"NAME\"")));
    // A field without a dictionary item stops the write and leaves the item alone.
    EXPECT_EQ(kNoItem, c.req("82 " + file() + " 0 \"W2\" \"x\\Fy\" \"NAME\\FNOSUCH\"").code);
    ASSERT_EQ(kOk, c.read_item(f, "W2", &text));
    EXPECT_EQ("New\\F\\F", text);
}

TEST_F(DataSets, DeletesEveryIdAndAnswersEveryRequest) {
    ASSERT_EQ(kOk, c.write_item(f, "D1", "x"));
    EXPECT_EQ("30001|0\\R-22\\R|0\\R-1\\R", line(c.req("79 " + file() + " 0 \"D1\\RD2\"")));
    EXPECT_EQ(kNoItem, c.read_item(f, "D1"));
    EXPECT_EQ("0||", line(c.req("79 " + file() + " 0 \"\"")));
    EXPECT_EQ("30096||", line(c.req("79 " + file() + " 4 \"D1\"")));
    EXPECT_EQ("30096|||", line(c.req("78 " + file() + " 5 \"D1\" \"\" \"NAME\"")));
    EXPECT_EQ("22005||", line(c.req("79 99 0 \"D1\"")));
    EXPECT_EQ("22005|||", line(c.req("78 99 0 \"D1\" \"\" \"NAME\"")));
    // The lock taken on the missing id was released: another slave may lock it.
    client other;
    ASSERT_EQ(kOk, other.start(*m)) << other.log();
    const int g = other.open_file("DATA");
    EXPECT_EQ(kNoItem, other.read_item(g, "D2", nullptr, 3));
}

// A file opened for its dictionary alone has no data section to read fields through: a failure of
// the request (14005), not a missing item (30001).
TEST_F(DataSets, ADictionaryOnlyFileIsNoMissingItem) {
    const reply d = c.req("34 1 s:DATA");
    ASSERT_EQ(kOk, d.code);
    const std::string dict = d.v[1];
    EXPECT_EQ("14005|||", line(c.req("78 " + dict + " 0 \"NAME\" \"\" \"NAME\"")));
    EXPECT_EQ("14005||", line(c.req("82 " + dict + " 0 \"NAME\" \"x\" \"NAME\"")));
}

}  // namespace
