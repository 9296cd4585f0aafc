// q4client's protocol table (tools/q4client/protocol.tsv) against the slave itself: every request
// names the handler the slave dispatches its code to, and every slot with a handler has a request,
// so the client's names, help and the slave cannot drift apart.
#include <gtest/gtest.h>

#include <set>

#include "api/api.h"
#include "api/files.h"
#define PROTO_HANDLER(h) h
#include "q4client/protocol_table.h"

namespace {

TEST(ProtocolTable, RequestsAreTheSlavesDispatchTable) {
    std::set<int> listed;
    for (const q4client::proto_request& r : q4client::kRequests) {
        listed.insert(r.code);
        EXPECT_EQ(APIFunctions[r.code], r.handler) << r.name << " is not the slave's handler of code " << r.code;
    }
    for (int c = 0; c < API_NFUNCTIONS; c++)
        if (APIFunctions[c]) EXPECT_TRUE(listed.count(c)) << "code " << c << " has a handler and no request";
}

}  // namespace
