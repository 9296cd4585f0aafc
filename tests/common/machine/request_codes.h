// The client protocol's request and reply codes as the end-to-end tests send and expect them, in one
// place: the transaction requests in q4client's request form (function code, then its key), the
// subroutine call's function code and the reply codes the tests look for. Each is checked when compiled against the protocol's own table
// (src/api/protocol.tsv, through q4client's generated tables) or the slave's codes, so that no
// test's copy drifts from the protocol.
#pragma once
#include "q4client/protocol_table.h"

namespace q4test::codes {

namespace detail {

constexpr bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
// The function code of the named request in the protocol's table (-1 when it has none).
constexpr int request_code(const char* name) {
    for (const auto& r : q4client::kRequests)
        if (same(r.name, name)) return r.code;
    return -1;
}
// Whether the protocol's table lists the code as a reply.
constexpr bool listed(int code) {
    for (const auto& c : q4client::kCodes)
        if (c.code == code) return true;
    return false;
}

}  // namespace detail

// The transaction request with its key (1 starts a transaction, 2 commits it, 3 rolls it back).
constexpr const char* kBegin = "57 1";
constexpr const char* kCommit = "57 2";
constexpr const char* kRollback = "57 3";
static_assert(detail::request_code("KLTransaction") == 57, "the transaction request's code");

// The subroutine call request's function code (its arguments follow it).
constexpr int kSubCall = 52;
static_assert(detail::request_code("KLSubCall") == kSubCall, "the subroutine call's code");

// Reply codes.
constexpr int kOk = 0;
constexpr int kItemFailed = API_E_ITEM_FAILED;     // the item operation failed (see its status)
constexpr int kNoFile = API_E_OPEN_RT1;            // no such file, or it could not be opened
constexpr int kBadFile = API_E_BAD_FILENO;         // no open file has this number
constexpr int kEndOfList = API_E_END_OF_LIST;
constexpr int kNoItem = API_E_NO_ITEM;
constexpr int kLocked = API_E_LOCKED;              // locked by another process
constexpr int kUnsupported = API_E_UNSUPPORTED;
constexpr int kCommitFailed = API_E_TRANS_OP2;
constexpr int kRollbackFailed = API_E_TRANS_OP3;
constexpr int kRefused = API_E_LOGON;              // the log-on was refused
static_assert(detail::listed(kOk) && detail::listed(kItemFailed) && detail::listed(kNoFile) &&
                  detail::listed(kBadFile) && detail::listed(kEndOfList) && detail::listed(kNoItem) && detail::listed(kLocked) &&
                  detail::listed(kUnsupported) && detail::listed(kCommitFailed) &&
                  detail::listed(kRollbackFailed) && detail::listed(kRefused),
              "each reply code is the protocol's");

}  // namespace q4test::codes
