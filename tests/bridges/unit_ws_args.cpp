// The argument area that the web-services processes rewrite: recorded from an area laid out as
// exec lays it out (argv strings, then the environment strings), with guard bytes after it. The
// strings move to the heap and still read right; names are written apart when they fit in the
// argv strings, as one string when they run on, cut at the area's end, and never past it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/ws/ws.h"

namespace {

using Bytes = std::string;

// "prog" "-x" then "A=1" "BB=22": 8 bytes of argv strings, 18 in all, then guards.
constexpr char LAYOUT[] = "prog\0-x\0A=1\0BB=22";
constexpr int ARGS = 8, AREA = 18;
constexpr char GUARD = '#';

struct Area {
    char mem[64];
    char* argv[3];
    char* env[3];
    char** saved_env = environ;
    Area(int env_gap) {
        std::memset(mem, GUARD, sizeof mem);
        std::memcpy(mem, LAYOUT, AREA);
        argv[0] = mem;
        argv[1] = mem + 5;
        argv[2] = nullptr;
        // With a gap, the environment strings are elsewhere in the block: not part of the area.
        if (env_gap) std::memcpy(mem + ARGS + env_gap, LAYOUT + ARGS, AREA - ARGS);
        env[0] = mem + ARGS + env_gap;
        env[1] = mem + ARGS + env_gap + 4;
        env[2] = nullptr;
        environ = env;
        g_wsArgs = WsArgArea{};
    }
    ~Area() {
        if (environ != env) {
            for (char** e = environ; *e; e++) std::free(*e);
            std::free(environ);
        }
        environ = saved_env;
        for (char* a : argv)
            if (a && (a < mem || a >= mem + sizeof mem)) std::free(a);
        g_wsArgs = WsArgArea{};
    }
};

TEST(WsArgsArea, RecordMovesTheStringsOutOfTheArea) {
    Area a(0);
    wsArgsRecord(2, a.argv);
    EXPECT_EQ(g_wsArgs.start, a.mem);
    EXPECT_EQ(g_wsArgs.args, ARGS);
    EXPECT_EQ(g_wsArgs.length, AREA);
    std::memset(a.mem, 'z', AREA);   // nothing the process reads is left in the area
    EXPECT_STREQ(a.argv[0], "prog");
    EXPECT_STREQ(a.argv[1], "-x");
    ASSERT_NE(getenv("BB"), nullptr);
    EXPECT_STREQ(getenv("BB"), "22");
    EXPECT_STREQ(getenv("A"), "1");
    // Recorded once: a second call changes nothing.
    char* again[] = {a.mem + 40, nullptr};
    wsArgsRecord(1, again);
    EXPECT_EQ(g_wsArgs.length, AREA);
}

TEST(WsArgsArea, EnvironmentAfterAGapIsNotPartOfTheArea) {
    Area a(3);
    wsArgsRecord(2, a.argv);
    EXPECT_EQ(g_wsArgs.length, ARGS);
    EXPECT_EQ(environ, a.env);   // left where it was: nothing will write over it
    const char* names[] = {"abcdefghijkl"};
    wsArgsShow(names, 1);
    EXPECT_EQ(Bytes(a.mem, ARGS), Bytes("abcdefg\0", ARGS));
    EXPECT_STREQ(getenv("BB"), "22");
}

TEST(WsArgsArea, NamesAreWrittenInsideTheArea) {
    const std::string long_name(40, 'x');
    struct Case {
        std::vector<const char*> names;
        Bytes shown;   // the whole area afterwards
    } const cases[] = {
        {{"ab", "c"}, Bytes("ab\0c\0", 5) + Bytes(AREA - 5, '\0')},
        {{"abc", "def"}, Bytes("abc\0def\0", 8) + Bytes(AREA - 8, '\0')},   // fills the argv strings
        {{"abc", "defg"}, Bytes("abc defg") + Bytes(AREA - 8, '\0')},         // one byte more: joined
        {{"abc", "defghijklmnopqrstuvw"}, Bytes("abc defghijklmnop") + '\0'},
        {{long_name.c_str()}, Bytes(AREA - 1, 'x') + '\0'},
        {{}, Bytes(AREA, '\0')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.names.empty() ? "no names" : k.names[0]);
        Area a(0);
        wsArgsRecord(2, a.argv);
        wsArgsShow(k.names.data(), static_cast<int>(k.names.size()));
        EXPECT_EQ(Bytes(a.mem, AREA), k.shown);
        EXPECT_EQ(Bytes(a.mem + AREA, sizeof a.mem - AREA), Bytes(sizeof a.mem - AREA, GUARD));
    }
}

TEST(WsArgsArea, NothingRecordedNothingWritten) {
    g_wsArgs = WsArgArea{};
    const char* names[] = {"q4WS"};
    wsArgsShow(names, 1);   // no area: no write anywhere
    char* none[] = {nullptr};
    wsArgsRecord(0, none);
    EXPECT_EQ(g_wsArgs.start, nullptr);
}

}  // namespace
