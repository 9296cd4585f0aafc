// Reads of the SQL engine that may be answered from the statement's item cache.
#pragma once
#include "sql/sql_cp.h"

// Same arguments and results as the run time's read (_CP_read); 0 on a cache hit.
int SQL_CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag);
