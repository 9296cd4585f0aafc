// The kind of host that calls the SQL engine. The statement manager owns these; until it is in the
// tree they hold their initial values (unbuilt.cpp).
#pragma once

typedef enum tagCaller { ISQL_UNIX_CALLER = 0, ISQL_TESK_CALLER = 1, ODBC_CALLER = 2, ESQLC_CALLER = 3 } TCaller;

extern TCaller Caller;
extern int GlobalCaller;
