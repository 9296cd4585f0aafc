// Processing codes: the CALL and T grammar, their evaluation through the stand-in database, and the
// caches of loaded subroutines and opened files.
#include <gtest/gtest.h>

#include "sql/correl_fixture.h"
#include "fakes/sql_cp_fake.h"
#include "sql/codes/pcodes.h"

namespace {

class PCodes : public CorrelTest {
protected:
    void SetUp() override {
        CorrelTest::SetUp();
        ASSERT_EQ(PCodesInitialize(), 0);
        sql_fake::files["CUSTOMERS,data"]["C1"] = marks("Name^A]B^x\\y");
        // A subroutine changes the value in place and returns whether it succeeded.
        sql_fake::subroutines["SUBX"] = [](std::string& v) {
            for (char& c : v) c = (char)toupper((unsigned char)c);
            return true;
        };
        sql_fake::subroutines["BAD"] = [](std::string&) { return false; };
    }
    void TearDown() override {
        // Closes the cached handles before the base fixture is taken down, so that none carries
        // over into the next test.
        PCodesInitialize();
        CorrelTest::TearDown();
    }
    // The result of a code, or "<1000>" when it fails.
    std::string run(const char* code, const char* value, int vn = 1) {
        char* out = nullptr;
        int r = PCodesProcess(code, nullptr, _CP_str_null, _CP_str_null, vn, value, &out);
        if (r) return "<" + std::to_string(r) + ">";
        std::string s = visible(out);
        // The result is allocated for the caller, who releases it with free(); after a failure out
        // is not touched.
        free(out);
        return s;
    }
};

// One code and the fields expected from it. Rejected codes set only ok, and the zeroed rest is not
// looked at.
struct Parse {
    const char* code;
    int ok;
    int id;
    const char* name;
    // Set only when DICT stands as a word of its own: TDICTIONARY names a file called DICTIONARY.
    int dict;
    // Kept in the case it was written in, so both c and C occur.
    char subcode;
    // 0 means the part was left out, which is why a written 0 is refused; vc is -1 for *, the
    // value number given at run time.
    int vc, inac, outac, breakac;
};

// clang-format off
const Parse parses[] = {
    {"TCUSTOMERS;X;;2",            1, PC_TOKEN_T, "CUSTOMERS", 0, 'X', 0, 0, 2, 0},
    {"t dict CUSTOMERS;c*;;5;7",   1, PC_TOKEN_T, "CUSTOMERS", 1, 'c', -1, 0, 5, 7},
    {"TCUSTOMERS;V2;1;3",          1, PC_TOKEN_T, "CUSTOMERS", 0, 'V', 2, 1, 3, 0},
    {"T CUSTOMERS ; i ; 4 ; 5 ; 6", 1, PC_TOKEN_T, "CUSTOMERS", 0, 'i', 0, 4, 5, 6},
    {"TDICTIONARY;X;;1",           1, PC_TOKEN_T, "DICTIONARY", 0, 'X', 0, 0, 1, 0},
    {"call SUB.NAME",              1, PC_TOKEN_CALL, "SUB.NAME", 0, 0, 0, 0, 0, 0},
    {"CALL BP SUB1",               1, PC_TOKEN_CALL, "BP SUB1", 0, 0, 0, 0, 0, 0},
    {"TCUSTOMERS;X;;0",            0},
    {"TCUSTOMERS;X0;;2",           0},
    {"TCUSTOMERS;X;0;2",           0},
    {"TCUSTOMERS;X;;2;0",          0},
    {"TCUSTOMERS;A;;2",            0},
    {"TCUSTOMERS;O*;;2",           0},
    {"TCUSTOMERS",                 0},
    {"T DICT;X;;1",                0},
    {"CALL",                       0},
};
// clang-format on

TEST_F(PCodes, GrammarOfCallAndTranslateCodes) {
    for (const Parse& p : parses) {
        // Each parse starts in the initial state whatever the one before it left.
        int r = PCodesParseCode(p.code);
        // Must stop the test on a mismatch, because the lines below read and free what a
        // successful parse has left.
        ASSERT_EQ(r == 0, p.ok == 1) << p.code;
        if (!p.ok) continue;
        const TParserOutput& o = PCodesDataInstance->ParserOutput;
        EXPECT_EQ(o.ID, p.id) << p.code;
        if (p.id == PC_TOKEN_CALL) {
            EXPECT_STREQ(o.Data.Call.cataloged_subroutine, p.name);
            // The parser allocates the name and the caller owns it; the same holds for
            // file_reference below.
            free(o.Data.Call.cataloged_subroutine);
            continue;
        }
        const TranslateData& t = o.Data.Translate;
        EXPECT_STREQ(t.file_reference, p.name) << p.code;
        EXPECT_EQ(t.dict, p.dict) << p.code;
        EXPECT_EQ(t.subcode, p.subcode) << p.code;
        EXPECT_EQ(t.vc, p.vc) << p.code;
        EXPECT_EQ(t.inac, p.inac) << p.code;
        EXPECT_EQ(t.outac, p.outac) << p.code;
        EXPECT_EQ(t.breakac, p.breakac) << p.code;
        free(t.file_reference);
    }
}

TEST_F(PCodes, StrayBytesGoToTheLogNotToTheReplyPipe) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The stray % is skipped and the parse still succeeds; only the log mentions it, as 0x25.
    EXPECT_EQ(PCodesParseCode("T CUST;%X;;2"), 0);
    free(PCodesDataInstance->ParserOutput.Data.Translate.file_reference);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("0x25"), std::string::npos);
}

TEST_F(PCodes, TranslateCodes) {
    struct Case {
        const char* code;
        const char* value;
        // Used by codes with *: over A]B, C* with 2 gives B, and X* with 0 gives an empty result.
        int vn;
        const char* result;
    } cases[] = {
        {"TCUSTOMERS;X;;1", "C1", 1, "Name"},       {"TCUSTOMERS;X;;1", "NOPE", 1, ""},
        {"TCUSTOMERS;C;;1", "NOPE", 1, "NOPE"},     {"TCUSTOMERS;C;;2", "C1", 1, "A B"},
        {"TCUSTOMERS;C1;;2", "C1", 1, "A"},         {"TCUSTOMERS;C*;;2", "C1", 2, "B"},
        {"TCUSTOMERS;V;;2", "C1", 1, "C1"},         {"TCUSTOMERS;o;;9", "C1", 1, "C1"},
        {"TCUSTOMERS;X;;3", "C1", 1, "x y"},        {"TCUSTOMERS;X;;9", "C1", 1, ""},
        {"TCUSTOMERS;I;;9", "C1", 1, "C1"},         {"TCUSTOMERS;X3;;2", "C1", 1, ""},
        {"TCUSTOMERS;X*;;2", "C1", 0, ""},          {"MD2", "1234", 1, "12.34"},
        {"TCUSTOMERS;A;;2", "C1", 1, "<1000>"},
    };
    // The subcode decides what a missing item or attribute gives: X an empty string, C the
    // original value. Without a value number the marks turn into blanks, so A]B becomes A B.
    for (const Case& c : cases) EXPECT_EQ(run(c.code, c.value, c.vn), c.result) << c.code << " " << c.value;
    // All the rows share a single open of CUSTOMERS.
    EXPECT_EQ(sql_fake::opens, 1);
}

TEST_F(PCodes, AFailedOpenIsRememberedForItsLevelOnly) {
    EXPECT_EQ(run("TDICT CUSTOMERS;X;;1", "C1"), "<1000>");
    EXPECT_EQ(run("TDICT CUSTOMERS;X;;1", "C1"), "<1000>");
    // The second run fails from the cache without another attempt to open the file.
    EXPECT_EQ(sql_fake::opens, 1);
    // The data level is cached apart from the dictionary level, so the failure above doesn't block
    // it.
    EXPECT_EQ(run("TCUSTOMERS;X;;1", "C1"), "Name");
    EXPECT_EQ(sql_fake::opens, 2);
    EXPECT_EQ(run("TNOFILE;X;;1", "C1"), "<1000>");
    EXPECT_EQ(run("TNOFILE;X;;1", "C2"), "<1000>");
    EXPECT_EQ(sql_fake::opens, 3);
}

TEST_F(PCodes, TheLeastUsedFileIsEvictedAndClosed) {
    for (int i = 1; i <= 16; i++) sql_fake::files["F" + std::to_string(i) + ",data"]["K"] = "v";
    for (int i = 1; i <= 15; i++) EXPECT_EQ(run(("TF" + std::to_string(i) + ";X;;1").c_str(), "K"), "v");
    // Gives F1 to F14 a second use and leaves F15 with one, which makes it the entry to be
    // evicted.
    for (int i = 1; i <= 14; i++) run(("TF" + std::to_string(i) + ";X;;1").c_str(), "K");
    EXPECT_EQ(sql_fake::opens, 15);
    EXPECT_EQ(run("TF16;X;;1", "K"), "v");
    // Still 15, because F15 was closed to make room for F16.
    EXPECT_EQ(sql_fake::open_handles, 15);
    // F1 is still cached and adds no open; F15 below has to be opened again.
    run("TF1;X;;1", "K");
    EXPECT_EQ(sql_fake::opens, 16);
    run("TF15;X;;1", "K");
    EXPECT_EQ(sql_fake::opens, 17);
    PCodesInitialize();
    EXPECT_EQ(sql_fake::open_handles, 0);
}

TEST_F(PCodes, CallCodes) {
    EXPECT_EQ(run("CALL SUBX", "abc"), "ABC");
    EXPECT_EQ(run("call SUBX", "d]e"), "D]E");
    EXPECT_EQ(sql_fake::loads, 1);
    EXPECT_EQ(run("CALL NOSUB", "abc"), "<1000>");
    EXPECT_EQ(run("CALL NOSUB", "abc"), "<1000>");
    // SUBX accounts for one load and NOSUB for the other: its failure is remembered, so the second
    // run doesn't try again.
    EXPECT_EQ(sql_fake::loads, 2);
    EXPECT_EQ(run("CALL BAD", "abc"), "<1000>");
    // BAD was loaded although its call failed, so it holds a handle alongside SUBX.
    EXPECT_EQ(sql_fake::open_handles, 2);
    PCodesInitialize();
    EXPECT_EQ(sql_fake::open_handles, 0);
}

TEST_F(PCodes, Lists) {
    EXPECT_EQ(ListInsertElement(nullptr, nullptr), -1);
    List* l = nullptr;
    ASSERT_EQ(ListCreate(&l), 0);
    // Allocated with malloc and strdup because the list takes the element over; the test doesn't
    // free it after ListDelete().
    Element* e = (Element*)malloc(sizeof(Element));
    *e = {strdup("Name"), 1, 7};
    ASSERT_EQ(ListInsertElement(l, e), 0);
    // A lookup needs the exact case of the name and, as the next line shows, the same second
    // field.
    EXPECT_EQ(ListFindElement(l, "name", 1), nullptr);
    EXPECT_EQ(ListFindElement(l, "Name", 0), nullptr);
    EXPECT_EQ(ListFindElement(l, "Name", 1), e);
    // Two misses and one hit leave the count at 1.
    EXPECT_EQ(l->Cells[0].UsageCount, 1);
    ListDelete(&l);
    EXPECT_EQ(l, nullptr);
}

}  // namespace
