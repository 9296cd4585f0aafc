// Shared set-up of the SQL engine's unit tests.
#pragma once
#include <gtest/gtest.h>

#include "fakes/sql_cp_fake.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"

class SqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The SQL layer keeps the files it opened (the catalog, the open files and the ones kept for
        // the next statement) for the life of the process, and their handles are numbers of the
        // stand-in database. Each test's stand-in database starts anew with its handles renumbered:
        // an earlier test's files go before it, or a kept one taken back would close and read
        // handles that now name another test's files.
        CatalogClose();
        TF_CloseFiles(1);
        sql_fake::reset();
        Types_Init();
        errorc = 0;
        RunTimeActive = 0;
        returnc = argreturn = 0;
    }
    void TearDown() override {
        free(argerr);
        argerr = nullptr;
    }
};
