// The kind of host that calls the SQL engine (the statement manager's, stmt.cpp). Caller is what
// a host sets; GlobalCaller the copy the engine tests, taken for every text.
#pragma once

typedef enum tagCaller { ISQL_UNIX_CALLER = 0, ISQL_TESK_CALLER = 1, ODBC_CALLER = 2, ESQLC_CALLER = 3 } TCaller;

extern TCaller Caller;
extern int GlobalCaller;
