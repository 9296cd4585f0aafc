// The protocol table (src/api/protocol.tsv), as q4client knows it, against the slave itself: every
// request names the slot function (the handler called with its request's view) the slave dispatches
// its code to, and every slot with a handler has a request, so the client's names, help and the slave cannot drift apart; and the slave's signature
// table, generated from the same rows, names the same request at every code with a well-formed
// argument list.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "api/api.h"
#include "api/requests_table.h"
#define PROTO_HANDLER(h) api_slot::h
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

TEST(ProtocolTable, SignaturesAreTheRequests) {
    std::set<int> listed;
    for (const q4client::proto_request& r : q4client::kRequests) {
        listed.insert(r.code);
        const api_signature& s = api_signatures[r.code];
        ASSERT_NE(nullptr, s.name) << r.name;
        EXPECT_STREQ(r.name, s.name);
        // Every request has a handler, or is the table's unsupported kind the loop answers itself.
        const bool no_handler = std::string(r.text).rfind("unsupported (no handler", 0) == 0;
        EXPECT_EQ(no_handler, APIFunctions[r.code] == nullptr) << r.name;
        EXPECT_EQ(api_function_served(r.code), no_handler ? 0 : 1) << r.name;
        // One letter per argument word; a counted tail only last, after an integer count.
        const std::string args(s.args), words(r.args);
        const size_t nwords = words.empty() ? 0 : 1 + std::count(words.begin(), words.end(), ' ');
        EXPECT_EQ(nwords, args.size()) << r.name;
        EXPECT_EQ(std::string::npos, args.find_first_not_of("is-*")) << r.name;
        const size_t tail = args.find('*');
        if (tail != std::string::npos) EXPECT_TRUE(tail + 1 == args.size() && args[0] == 'i') << r.name;
    }
    for (int c = 0; c < API_NFUNCTIONS; c++)
        if (!listed.count(c)) EXPECT_EQ(nullptr, api_signatures[c].name) << "code " << c;
}

}  // namespace
