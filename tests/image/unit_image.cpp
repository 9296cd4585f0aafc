// The image's own records: D-pointers written and read back, texts that are no D-pointer,
// password hashes; and the text of TIMEDATE().
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "image/image.h"
#include "image/store/dptr.h"
#include "image/routines/common.h"

namespace {

TEST(ImageDptr, FormatAndParseAgree) {
    const file_ref cases[] = {
        {0, 7 | fr_mod::UPDATES, 123}, {0, 1, 1}, {0, 0xFFFFFF | fr_mod::CASE_SENSITIVE, 0x7FFFFFFF},
        {0, 3 | fr_mod::UPDATES | fr_mod::CASE_SENSITIVE, 40},
    };
    for (const auto& c : cases) {
        uint8_t t[64];
        int n = dptr_format(&c, t, sizeof t);
        ASSERT_GT(n, 0);
        file_ref back{};
        ASSERT_EQ(dptr_parse(t, size_t(n), &back), 0);
        EXPECT_EQ(back.mod, c.mod);
        EXPECT_EQ(back.base, c.base);
    }
    uint8_t small[4];
    EXPECT_EQ(dptr_format(&cases[0], small, sizeof small), -1);
}

TEST(ImageDptr, OtherTextsAreRefused) {
    const std::string bad[] = {
        "", "Q\xFE" "1\xFE" "1", "D\xFE\xFE" "1", "D\xFE" "1\xFE" "0", "D\xFE" "1\xFE" "x", "D\xFE-1\xFE" "1",
        "D\xFE" "99999999999\xFE" "1", "D\xFE" "1\xFE" "16777216", "D\xFE" "1\xFE" "1\xFE" "Z", "DX\xFE" "1\xFE" "1",
    };
    for (const auto& t : bad) {
        file_ref fr{};
        EXPECT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(t.data()), t.size(), &fr), -1) << t;
    }
}

TEST(ImagePassword, HashesAreSaltedAndChecked) {
    char a[256], b[256];
    ASSERT_EQ(pw_hash("s3cret pass", a, sizeof a, 0), 0);
    ASSERT_EQ(pw_hash("s3cret pass", b, sizeof b, 1), 0);   // a cheaper hash carries its own cost
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::strstr(a, "s3cret"), nullptr);
    EXPECT_EQ(pw_check("s3cret pass", a), 1);
    EXPECT_EQ(pw_check("s3cret pass", b), 1);
    for (const char* wrong : {"s3cret pas", "s3cret pass ", "", "S3CRET PASS"}) EXPECT_EQ(pw_check(wrong, a), 0) << wrong;
    for (const char* hash : {"", "plain", "$", "$y$", "$6$x$"}) EXPECT_EQ(pw_check("s3cret pass", hash), 0) << hash;
    char tiny[8];
    EXPECT_EQ(pw_hash("x", tiny, sizeof tiny, 0), -1);
}

}  // namespace

// TIMEDATE()'s text across the day numbers where calendars go wrong: the first day, leap days,
// a century that is not a leap year, and seconds at both ends of a day.
TEST(ImageClock, TimedateTextOfDayNumbers) {
    struct row {
        uint32_t day;
        int32_t secs;
        const char* want;
    };
    const row rows[] = {
        {0, 0, "00:00:00 31 DEC 1967"},      {1, 59, "00:00:59 01 JAN 1968"},
        {60, 3600, "01:00:00 29 FEB 1968"},  {732, 86399, "23:59:59 01 JAN 1970"},
        {11748, 45296, "12:34:56 29 FEB 2000"}, {21534, 0, "00:00:00 15 DEC 2026"},
        {48273, 0, "00:00:00 01 MAR 2100"},  {48272, 0, "00:00:00 28 FEB 2100"},
    };
    for (const row& r : rows) {
        char out[24];
        const int n = vr::timedate_text(r.day, r.secs, out);
        EXPECT_EQ(std::string(r.want), std::string(out, size_t(n))) << r.day;
    }
}
