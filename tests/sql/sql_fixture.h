// Shared set-up of the SQL engine's unit tests.
#pragma once
#include <gtest/gtest.h>

#include "fakes/sql_cp_fake.h"
#include "sql/sqlsup.h"
#include "sql/sqltypes.h"

class SqlTest : public ::testing::Test {
protected:
    void SetUp() override {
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
