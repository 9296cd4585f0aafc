// A translated statement run again (a prepared statement) reads its tables again: the query of an
// INSERT ... SELECT and its subqueries see the data of the second run, not results kept from the
// first. Catalogued tables of the stand-in database, written through the row writer.
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fakes/sql_files_fake.h"
#include "sql/exec/exec.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/translate/sqltrans.h"
#include "sql/sql_fixture.h"

namespace {

const std::string AM = "\xFE", VM = "\xFD";

// A catalog entry of a table of account ACC kept in `file`: ID the key (the item id), NAME a
// VARCHAR(10) at attribute 1, QTY an INTEGER at attribute 2.
std::string entry(const std::string& sqlname, const std::string& file) {
    std::vector<std::string> a(41);
    a[0] = sqlname;
    a[1] = "ACC";
    a[2] = file;
    a[3] = "1";
    a[5] = "ID" + VM + "NAME" + VM + "QTY";
    a[6] = "1" + VM + "2" + VM + "2";
    a[7] = "0" + VM + "1" + VM + "2";
    a[9] = VM + VM;
    a[10] = "0" + VM + "1" + VM + "1";
    a[11] = "15" + VM + "15" + VM + "8";
    a[12] = "10" + VM + "10" + VM + "0";
    a[13] = "0" + VM + "0" + VM + "0";
    a[14] = "0" + VM + "0" + VM + "0";
    a[20] = "0";
    a[21] = "ID";
    std::string s;
    for (size_t i = 0; i < a.size(); i++) s += (i ? AM : "") + a[i];
    return s;
}

class Rerun : public SqlTest {
protected:
    TParserInstance* inst = nullptr;
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        TESK_md = strdup("ACC");
        sql_fake::files["SQL,TABLES,,dict"];
        sql_fake::files["SQL,TABLES,,data"]["SRC;ACC"] = entry("SRC", "SRCF");
        sql_fake::files["SQL,TABLES,,data"]["DST;ACC"] = entry("DST", "DSTF");
        for (const char* f : {"ACC,SRCF,,dict", "ACC,SRCF,,data", "ACC,DSTF,,dict", "ACC,DSTF,,data"})
            sql_fake::files[f];
        TF_Layer()->CatalogIndexHandler = -1;
        ASSERT_EQ(1, CatalogOpen());
    }
    void TearDown() override {
        if (inst) {
            for (int i = 0; i < inst->NumberOfStatementInstance; i++)
                StatementTreeDestructor(inst->StatementInstance[i]);
            FreeParserInstance(inst);
        }
        CatalogClose();
        TF_CloseFiles(1);
        free(TESK_md);
        TESK_md = nullptr;
        SqlTest::TearDown();
    }
    std::map<std::string, std::string>& src() { return sql_fake::files["ACC,SRCF,,data"]; }
    std::map<std::string, std::string>& dst() { return sql_fake::files["ACC,DSTF,,data"]; }
    int translate(const char* sql) {
        inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
        if (ParseMain(sql, ISQL_UNIX, inst)) return errorc;
        return GenerateExecutableTrees(inst, 0);
    }
    // One run of the translated tree: 0 or the message that ended it.
    int run() {
        errorc = 0;
        EnterRuntime(inst->StatementInstance[0]->MainExecNode);
        return errorc;
    }
};

TEST_F(Rerun, InsertSelectSeesTheDataOfEachRun) {
    src()["1"] = "A" + AM + "5";
    src()["2"] = "B" + AM + "9";
    ASSERT_EQ(0, translate("INSERT INTO DST SELECT ID, NAME, QTY FROM SRC WHERE QTY = (SELECT MAX(QTY) FROM SRC)"))
        << (argerr ? argerr : "");
    ASSERT_EQ(0, run());
    EXPECT_EQ((std::map<std::string, std::string>{{"2", "B" + AM + "9"}}), dst());
    // The second run's maximum is another row: the subquery is computed again, not taken from the
    // first run (which would insert row 2 once more, a repeated key).
    src()["3"] = "C" + AM + "20";
    ASSERT_EQ(0, run());
    EXPECT_EQ((std::map<std::string, std::string>{{"2", "B" + AM + "9"}, {"3", "C" + AM + "20"}}), dst());
    // and a third time, after the rows it would pick were removed from the source
    src().erase("3");
    src()["4"] = "D" + AM + "30";
    ASSERT_EQ(0, run());
    EXPECT_EQ(3u, dst().size());
    EXPECT_EQ("D" + AM + "30", dst()["4"]);
}

}  // namespace
