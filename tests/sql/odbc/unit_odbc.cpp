// The ODBC entry points: the raw command interpreter (words and letters, parameters, answer layouts,
// statuses of any width, READNEXTX's bound, CALL), the extended fetch and the column reader.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/sql_files_fake.h"
#include "sql/odbc/odbc.h"
#include "sql/sql_fixture.h"

namespace {

// Attribute mark, byte 0xFE: it separates the fields of a command and also follows the status in
// an answer.
const std::string AM = "\xFE";

class Odbc : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        memset(&st, 0, sizeof st);
    }
    void TearDown() override {
        if (st.string) _CP_str_free(st.string);
        FreeCursorList();
        SqlTest::TearDown();
    }
    // Puts byte 1 before the command and runs it. The command goes in as a C string, so it must
    // hold no zero byte. The answer is copied by its stored length, so it stays usable after the
    // next command changes st.
    std::string raw(const std::string& cmd) {
        std::string b = "\x01" + cmd;
        last = ODBCRawFunc(&st, b.c_str());
        return std::string(CPTEXT(st.string), (size_t)CPLEN(st.string));
    }
    // Skips the four status digits and their mark to reach the number: "0000", mark, "12" gives
    // 12. It needs an answer with a four-digit status.
    int open(const char* name) {
        std::string a = raw("-O" + AM + name);
        return atoi(a.c_str() + 5);
    }
    odbc_stmt st;
    int last = 0;
};

TEST_F(Odbc, RawReadByWordOrLetterAnswersTheItemAfterAStatus) {
    sql_fake::files["F,data"]["X"] = "a" + AM + "b";
    int f = open("F");
    ASSERT_GT(f, 0);
    std::string fs = std::to_string(f);
    EXPECT_EQ("0000" + AM + "a" + AM + "b", raw("-read" + AM + fs + AM + "X"));
    EXPECT_EQ(0, last);
    EXPECT_EQ(1, st.rows);
    EXPECT_EQ(1, st.columns);
    EXPECT_EQ("0000" + AM + "b", raw("-R" + AM + fs + AM + "X" + AM + "2")) << "one attribute";
    EXPECT_EQ("0002" + AM, raw("*READ" + AM + fs + AM + "NOPE")) << "a missing item is status 2";
    // Even without an item the answer splits in two at its mark, the status and an empty
    // attribute, hence two rows.
    EXPECT_EQ(2, st.rows) << "layout 3: a row per attribute";
    EXPECT_EQ("0000" + AM + "a" + AM + "b", raw("+R" + AM + fs + AM + "X"));
    EXPECT_EQ(3, st.columns) << "layout 4: a column per attribute";
    raw("R" + AM + fs + AM + "X");
    EXPECT_EQ(5, st.type) << "no layout byte";
    EXPECT_EQ(2, st.columns);

    EXPECT_EQ("", raw("-FROB" + AM + "1")) << "an unknown word";
    EXPECT_EQ(-1, last);
    EXPECT_EQ("", raw("-?" + AM + "1"));
    EXPECT_EQ(-1, last);
}

TEST_F(Odbc, RawWritesAndStatusesOfFiveDigits) {
    // Naming the entry is enough to create an empty file that can be opened.
    sql_fake::files["F,data"];
    int f = open("F");
    std::string fs = std::to_string(f);
    EXPECT_EQ("0000" + AM, raw("-WRITE" + AM + fs + AM + "K" + AM + "x" + AM + "y"));
    EXPECT_EQ("x" + AM + "y", sql_fake::files["F,data"]["K"]) << "the item is all the bytes after the id";
    // The item has two attributes here, so writing the third extends it.
    raw("-V" + AM + fs + AM + "K" + AM + "3" + AM + "z");
    EXPECT_EQ("x" + AM + "y" + AM + "z", sql_fake::files["F,data"]["K"]);
    sql_files_fake::refuse_writes.insert("F,data/K");
    // Cleared first, so that the 27 below cannot be left over from an earlier call.
    _CP_errno = 0;
    std::string a = raw("-W" + AM + fs + AM + "K" + AM + "q");
    EXPECT_EQ("0027" + AM, a);
    // J was never written, yet deleting it still answers status 0.
    EXPECT_EQ("0000" + AM, raw("-D" + AM + fs + AM + "J"));
    // With -1 as its first argument the call takes the status from here and drops the sign.
    _CP_errno = -14005;
    CPSTR data = _CP_mkstr("d");
    CPSTR r = ODBCRawResult(-1, data);
    EXPECT_EQ("14005" + AM + "d", std::string(CPTEXT(r), (size_t)CPLEN(r)))
        << "a status of five digits is kept whole";
    _CP_str_free(r);
    _CP_str_free(data);
}

TEST_F(Odbc, ReadnextxStopsPastItsBound) {
    auto& items = sql_fake::files["L,data"];
    // Numbers from 1000 give every id six bytes, seven with its mark. 271 ids make 1897 bytes, not
    // yet past the bound; 272 make 1904, or 1903 without the last mark.
    for (int i = 0; i < 1000; i++) items["id" + std::to_string(1000 + i)] = "";
    int f = open("L");
    std::string s = raw("-S" + AM + std::to_string(f));
    int list = atoi(s.c_str() + 5);
    std::string a = raw("-READNEXTX" + AM + std::to_string(list));
    std::string ids = a.substr(5);
    EXPECT_GT(ids.size(), 1900u);
    EXPECT_LT(ids.size(), 1900u + 8) << "stops once the answer is longer than 1900 bytes";
    EXPECT_NE(AM[0], ids.back()) << "the last mark is removed";
    EXPECT_EQ(0u, ids.find("id1000" + AM + "id1001"));
}

TEST_F(Odbc, CallPassesArgumentsByAddressAndAnswersTheirValues) {
    // Replaces the text before the first bar and keeps the rest. Without a bar, npos + 1 wraps to
    // 0 and the whole value is kept.
    sql_fake::subroutines["SUB"] = [](std::string& v) {
        v = "ONE|" + v.substr(v.find('|') + 1);
        return true;
    };
    std::string l = raw("-L" + AM + "SUB");
    int h = atoi(l.c_str() + 5);
    // Arguments go in as a count, then a length and a value for each; the answer has the same
    // pairs without the count. The length 3 shows that the changed value was measured again.
    EXPECT_EQ("0000" + AM + "3" + AM + "ONE" + AM + "2" + AM + "bb",
              raw("-M" + AM + std::to_string(h) + AM + "2" + AM + "1" + AM + "a" + AM + "2" + AM + "bb"));
    EXPECT_EQ("0000" + AM, raw("-M" + AM + std::to_string(h) + AM + "17" + AM + "1" + AM + "a"))
        << "17 arguments: the call is made with none";
}

TEST_F(Odbc, ExtendedFetchAndGetData) {
    // A starting value that differs from the 0 and 3 expected later, so those must have been
    // written by a fetch.
    unsigned short status = 9;
    EXPECT_EQ(45, SQLExtendedFetch(nullptr, 1, 0, nullptr, &status));
    EXPECT_EQ(45, SQLGetData(nullptr, nullptr, 0, 0));
    // The fetches below still pass null but now succeed, so they do not find this cursor through
    // their first argument.
    TCursor* c = Q4CreateCursor(nullptr);
    c->NCols = 2;
    c->CTypes = (TType*)calloc(2, sizeof(TType));
    c->CTypes[0] = IT_ARITH;
    c->CTypes[1] = IT_LSTRING;
    c->SQLTypes = (TValueType*)calloc(2, sizeof(TValueType));
    c->SQLTypes[0].TypeId = ID_DECIMAL;
    c->SQLTypes[0].type_desc.num_type.scale = 2;
    c->SQLTypes[1].TypeId = ID_CHAR;
    c->SQLTypes[1].type_desc.char_type.length = 3;
    c->Results = (TTable*)calloc(1, sizeof(TTable));
    Table_Init(c->Results, TT_LIST);
    // Rows hold 1.5, 3.0, 4.5, 6.0 and 7.5; only row 2 has a null string, which later shows where
    // the fetch stands.
    for (int i = 1; i <= 5; i++) {
        TSingleValue* row = (TSingleValue*)calloc(2, sizeof(TSingleValue));
        row[0].AsDouble = i * 1.5;
        row[1].AsCharPtr = i == 2 ? nullptr : strdup("abcdef");
        List_Insert(c->Results->tbl.list, row, nullptr);
    }
    EXPECT_EQ(0, SQLExtendedFetch(nullptr, 0, 0, nullptr, &status));
    EXPECT_EQ(0, SQLExtendedFetch(nullptr, 3, 0, nullptr, &status)) << "last then prior: on the last row";
    EXPECT_EQ(5u, c->Fetcher.CurrentPlace);
    char buf[64];
    // A four-byte length comes before the text. Row 5 holds 7.5, and scale 2 makes it "7.50", four
    // more bytes.
    EXPECT_EQ(4 + 4, SQLGetData(c, buf, 0, 0));
    EXPECT_EQ(std::string("7.50"), std::string(buf + 4, 4));
    EXPECT_EQ(4 + 3, SQLGetData(c, buf, 1, 0)) << "at most the column's length";
    EXPECT_EQ(1, SQLExtendedFetch(nullptr, 8, 0, nullptr, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, SQLExtendedFetch(nullptr, 1, 0, nullptr, &status));
    // The null places this fetch on row 2.
    EXPECT_EQ(4, SQLGetData(c, buf, 1, 0)) << "a null writes only its length";
    int32_t len;
    memcpy(&len, buf, 4);
    EXPECT_EQ(-1, len);
    EXPECT_EQ(4, SQLExtendedFetch(nullptr, 42, 0, nullptr, &status));
    EXPECT_EQ(0, SQLExtendedFetch(nullptr, 7, 0, nullptr, &status));
    EXPECT_EQ(3, status);
    EXPECT_EQ(16, (int)(intptr_t)SQLfunc[0]);
}

}  // namespace
