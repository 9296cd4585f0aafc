// Services of the engine's file layer whose owners are not in the tree yet. The item cache is not
// built: reads go straight to the run time. Tables carry no current value or subvalue yet.
#include "sql/itemcache.h"
#include "sql/teskfile.h"

int SQL_CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag) { return _CP_read(kind, item, handle, id, flag); }

int TF_NestIndex(const struct tagTeskFile*, int) { return 0; }
