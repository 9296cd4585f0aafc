// The fetcher's start (cursor_fetch.h).
#include "sql/stmt/cursor_fetch.h"

// Only the place is reset: no row is freed, and pTable, SelNode and bDisableExtFetch keep their
// values.
void Fetch_Close(TFetcher* fetcher) {
    fetcher->BeforeFirstFlag = 1;
    fetcher->AfterLastFlag = 0;
    fetcher->Position = nullptr;
    fetcher->CurrentPlace = 0;
}

void Fetch_Init(TFetcher* fetcher, TTable* table) {
    // A null or tree table leaves pTable null.
    fetcher->pTable = table && table->TableType == TT_LIST ? table : nullptr;
    Fetch_Close(fetcher);
}
