// The run time's terminal statements against a recording gate: the code words and operands each one
// sends, the level's flags they keep, the @-function choice per level (the terminal definition read
// once, the monitor's codes under PRINTER ON and for type names that may not be spliced into an
// item id), and the field input of INPUT @ and EDITIN with masks, dates, messages, the null-input
// and exit characters.
#include <cstring>
#include <deque>
#include "image/mk/terminals.h"
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/term.h"

namespace {

using tesk_fake::arg;
using tesk_fake::arg_ptr;
using tesk_fake::call;

// The text at the string pointer the call's operand i points at.
std::string text_at(const call& c, size_t i) {
    // The operand is the address of a string pointer, so either level may be null, and both cases
    // read as empty text. The bytes are copied by the stored length, which keeps the result usable
    // after the call has freed the string.
    sdata_t** pp = arg_ptr<sdata_t*>(c, i);
    return pp && *pp ? std::string((*pp)->s, size_t((*pp)->l)) : std::string();
}

class TermTest : public RtTest {};

TEST_F(TermTest, OutputStatementsSendTheirCodeWords) {
    std::string printed;   // read during the call: the operand is the routine's own variable
    tesk_fake::on(gate::PRINT, [&](const call& c) {
        printed = text_at(c, 0);
        return 0;
    });
    _P_print(S("a"));
    _P_print_n(S("b"));
    _P_crt(S("c"));
    _P_crt_n(S("d"));
    _P_footing(S("f"));
    _P_heading(S("h"));
    _P_prompt(S(":"));
    _P_page();
    _P_page_n(7);
    _P_print_on(3);
    _P_echo(0);
    _P_out(7);
    _P_capturing(1);
    _P_crtf();
    const uint32_t want[] = {gate::PRINT, gate::PRINT_N, gate::CRT, gate::CRT_N, gate::FOOTING, gate::HEADING,
                             gate::PROMPT, gate::PAGE, gate::PAGE_N, gate::PRINT_ON, gate::ECHO, gate::OUT,
                             gate::CAPTURING_SET, gate::CRTF};
    const auto& calls = tesk_fake::calls();
    // Stops the test on a wrong count, because the loop and calls[8] below index the recording
    // without a check.
    ASSERT_EQ(std::size(want), calls.size());
    for (size_t k = 0; k < std::size(want); ++k) EXPECT_EQ(want[k], calls[k].code) << k;
    EXPECT_EQ("a", printed);
    // Entry 8 is PAGE_N, whose operand is the page number.
    EXPECT_EQ(7, arg(calls[8], 0));
    // The prompt is stored in the level as well as sent, since the field input looks at it later.
    EXPECT_EQ(':', ls()->prompt);
}

TEST_F(TermTest, LevelFlags) {
    // While printer_page is set, PRINT without a line end is dropped. PRINTER and HEADING both
    // clear the flag, so it is set again by hand between the two checks.
    ls()->printer_page = 1;
    _P_print_n(S("dropped"));                              // nothing sent, the string still freed
    EXPECT_TRUE(tesk_fake::calls().empty());
    _P_print(S("sent"));                                   // PRINT with a line end is not dropped
    EXPECT_EQ(1u, tesk_fake::calls_with(gate::PRINT).size());
    _P_printer(1);
    EXPECT_EQ(1, ls()->printer_on);
    EXPECT_EQ(0, ls()->printer_page);
    ls()->printer_page = 1;
    _P_heading(S("x"));
    EXPECT_EQ(0, ls()->printer_page);
    _P_prompt(S(""));
    // An empty prompt is stored as 0xFF, the value for no prompt character.
    EXPECT_EQ(char(0xFF), ls()->prompt);
    _P_break(0);
    // __nobreak has the opposite sense of the statement's operand: BREAK 0 sets it and BREAK 1
    // clears it.
    EXPECT_EQ(1, __nobreak);
    _P_break(1);
    EXPECT_EQ(0, __nobreak);
    EXPECT_EQ(0, arg(tesk_fake::calls_with(gate::BREAK_SET)[0], 0));
}

TEST_F(TermTest, HeadingRefusedIsFatalError32) {
    tesk_fake::on(gate::HEADING, [](const call&) { return -23; });
    // Redirects the program's exit to the test, so that the fatal error returns through the jump
    // buffer instead of ending the test program.
    ls()->exit_routine = test_exit_routine;
    if (setjmp(g_exit_jb) == 0) _P_heading(S("too tall"));
    // Declared after the jump, so no value changed between setjmp and the jump is relied on.
    // Operand 1 of RT_MESSAGE carries the error number.
    bool reported = false;
    for (const call& c : tesk_fake::calls_with(gate::RT_MESSAGE)) reported |= arg(c, 1) == 32;
    EXPECT_TRUE(reported);
}

// The terminal definitions as the monitor would answer: SYSTEM(7) the type, OPEN of the
// definitions file, READ of "io.<type>" (counted).
struct definitions {
    std::string type = "vt100";
    int opens = 0, reads = 0;
    std::vector<uint8_t> prog = mk_terminal_program("vt100");
    // The handlers hold this object's address, so it must outlive the calls. They read type and
    // prog at call time, which lets a test change the terminal after installing.
    void install() {
        tesk_fake::on(gate::SYSTEM, [this](const call& c) {
            if (arg(c, 0) == 7) put_text(arg_ptr<sdata_t*>(c, 1), type);
            return 0;
        });
        tesk_fake::on(gate::OPEN, [this](const call& c) {
            ++opens;
            EXPECT_EQ("dict", text_at(c, 1));
            EXPECT_EQ("dm,devices,", text_at(c, 2));
            return 0;
        });
        tesk_fake::on(gate::READ, [this](const call& c) {
            ++reads;
            // The item id is built from the type's name; this is why a type with a path or a comma
            // in it has to be refused before any read.
            EXPECT_EQ("io." + type, text_at(c, 0));
            put_text(arg_ptr<sdata_t*>(c, 2), std::string(prog.begin(), prog.end()));
            return 0;
        });
        // Refusing the holds makes the routine fetch the item through READ, where it is counted.
        for (uint32_t hold : {gate::GROUP_HOLD, gate::GROUP_HOLD_LOCK, gate::GROUP_HOLD_STATUS})
            tesk_fake::on(hold, [](const call&) { return -1; });   // no direct read here
        // A text no real definition would produce, so a result of "MON" proves that the monitor
        // was asked.
        tesk_fake::on(gate::AT_MONITOR, [](const call& c) {
            put_text(arg_ptr<sdata_t*>(c, 0), "MON");
            return 0;
        });
    }
};

TEST_F(TermTest, CursorFromTheTypesDefinitionReadOncePerLevel) {
    definitions d;
    d.install();
    // Column 4 and row 9 count from 0 and the terminal counts from 1, so the sequence carries row
    // 10 and column 5. The vt100 definition writes the column with two digits; the xterm one below
    // writes a plain 5.
    EXPECT_EQ("\x1b[10;05H", take(_P_at2_(4, 9)));
    EXPECT_EQ("\x1b[K", take(_P_at2_(-4, -1)));
    EXPECT_EQ(1, d.opens);
    EXPECT_EQ(1, d.reads);
    _P_printer(1);                                         // the monitor's codes while the printer is on
    EXPECT_EQ("MON", take(_P_at2_(4, 9)));
    // Turning the printer off brings back the definition already loaded. The final count of 2
    // reads covers this call too: one for vt100 and one after the reset for xterm.
    _P_printer(0);
    EXPECT_EQ("\x1b[10;05H", take(_P_at2_(4, 9)));
    _reset_at();                                           // a new terminal type: looked up again
    d.type = "xterm";
    d.prog = mk_terminal_program("xterm");
    EXPECT_EQ("\x1b[10;5H", take(_P_at2_(4, 9)));
    EXPECT_EQ(2, d.reads);
}

TEST_F(TermTest, CursorFallsBackToTheMonitorForGood) {
    // The last number is how many READs are expected. An unusable type name, or the printer being
    // on, settles the choice before anything is read; damaged data is noticed after one read.
    struct { const char* what; std::string type; bool printer; bool damaged; int reads; } cases[] = {
        {"type with a path", "../vt100", false, false, 0},
        {"type with a comma", "vt100,x", false, false, 0},
        {"printer on at the first use", "vt100", true, false, 0},
        {"not a program", "vt100", false, true, 1},
    };
    for (auto& k : cases) {
        // Both resets are needed: the first drops the handlers and recorded calls of the last
        // case, the second makes the level choose again.
        tesk_fake::reset();
        _reset_at();
        definitions d;
        d.type = k.type;
        if (k.damaged) d.prog = {'n', 'o', 't'};
        d.install();
        ls()->printer_on = k.printer;
        EXPECT_EQ("MON", take(_P_at2_(1, 1))) << k.what;
        // Turning the printer off no longer helps, because the choice was made with it on. In the
        // test above the definition was loaded first, so PRINTER ON merely suspended it.
        ls()->printer_on = 0;
        EXPECT_EQ("MON", take(_P_at2_(1, 1))) << k.what << ": the choice is kept";
        EXPECT_EQ(k.reads, d.reads) << k.what;
        EXPECT_EQ(2u, tesk_fake::calls_with(gate::AT_MONITOR).size()) << k.what;
    }
    // Forgets the choice of the last case, so that it does not carry over to later cursor calls.
    _reset_at();
}

TEST_F(TermTest, InputPassesExactlyWhatItsCodeWordAnnounces) {
    sdata_t* v = _str_null;
    EXPECT_EQ(1, _P_input(gate::INPUT, &v));
    EXPECT_EQ(1, _P_input_l_x(gate::INPUT_L_X, &v, 5, 30));
    // Makes the next call answer -1, for which _P_in returns 0 and leaves the caller's variable
    // alone; 77 is there to show that nothing was stored.
    tesk_fake::push_result(-1);
    int64_t got = 77;
    EXPECT_EQ(0, _P_in(&got, 20));
    EXPECT_EQ(77, got);
    // A result that is not negative is the character itself, stored through the pointer with 1
    // returned.
    tesk_fake::on(gate::IN, [](const call&) { return 'k'; });
    EXPECT_EQ(1, _P_in(&got, -1));
    EXPECT_EQ('k', got);
    const auto& c = tesk_fake::calls();
    ASSERT_EQ(4u, c.size());
    // The operand count has to fit the code word: INPUT takes the variable alone, INPUT_L_X also
    // the 5 and the 30, and IN two operands.
    EXPECT_EQ(1u, c[0].args.size());
    EXPECT_EQ(3u, c[1].args.size());
    EXPECT_EQ(5, arg(c[1], 1));
    EXPECT_EQ(30, arg(c[1], 2));
    EXPECT_EQ(2u, c[2].args.size());
    EXPECT_EQ(20, arg(c[2], 0));
    EXPECT_EQ(0, arg(c[2], 1));
}

TEST_F(TermTest, BreakDuringInputIsServicedAndTheReadRepeated) {
    int reads = 0;
    tesk_fake::on(gate::INPUT, [&](const call& c) {
        // The first read ends with the break flag up and no text stored. The routine must ask
        // about the break, clear the flag and read again; taking the first answer as input would
        // leave v empty.
        if (++reads == 1) __break = 1;
        else put_text(arg_ptr<sdata_t*>(c, 0), "ok");
        return 0;
    });
    // The answer 1 lets the program go on.
    tesk_fake::on(gate::BREAK_ASK, [](const call&) { return 1; });
    sdata_t* v = _str_null;
    EXPECT_EQ(1, _P_input(gate::INPUT, &v));
    EXPECT_EQ(2, reads);
    EXPECT_EQ(0, __break);
    EXPECT_EQ("ok", take(v));
}

TEST_F(TermTest, GetPassesACellAndAnErrorWord) {
    sdata_t* t = _str_null;
    sdata_t* t2 = _str_null;
    std::vector<std::string> cells;   // read during the call: the cell is the routine's own
    int result = 0;
    tesk_fake::on(gate::GET, [&](const call& k) {
        sdata_t* cell = *arg_ptr<sdata_t*>(k, 5);
        // Tells a null string inside the cell from a real one. The cell's own address is followed
        // without a test, so the routine has to pass one even when no string was given.
        cells.push_back(cell ? "[" + std::string(cell->s, size_t(cell->l)) + "]" : "null");
        return result;
    });
    // Result 0 gives 1 and result -1 gives 0, the plain yes and no of GET. Both calls must pass
    // nine operands or fewer would be recorded for the first.
    EXPECT_EQ(1, _P_get_(1, &t, 2, 3, 4, nullptr, nullptr, 5));
    result = -1;
    EXPECT_EQ(0, _P_get_(1, &t, 2, 3, 4, S(";"), &t2, 5));
    auto c = tesk_fake::calls_with(gate::GET);
    ASSERT_EQ(2u, c.size());
    ASSERT_EQ(9u, c[0].args.size());
    EXPECT_EQ((std::vector<std::string>{"null", "[;]"}), cells);   // a cell holding null, never a null cell
    EXPECT_EQ(0, arg(c[0], 6));                           // no second target: a null pointer
    // The second target is passed as the caller's own address, so the monitor can store into t2
    // directly.
    EXPECT_EQ(uint64_t(uintptr_t(&t2)), c[1].args[6]);
    // With -999 the reason is in the error word, whose address is operand 8. The routine has to
    // report that number, 201, as a fatal error, which comes back here through the jump buffer.
    tesk_fake::on(gate::GET, [](const call& k) {
        *arg_ptr<int32_t>(k, 8) = 201;
        return -999;
    });
    ls()->exit_routine = test_exit_routine;
    if (setjmp(g_exit_jb) == 0) _P_get_(1, &t, 2, 3, 4, nullptr, nullptr, 5);
    bool reported = false;
    for (const call& m : tesk_fake::calls_with(gate::RT_MESSAGE)) reported |= arg(m, 1) == 201;
    EXPECT_TRUE(reported);
}

// The field input against a scripted keyboard: each read gives the next typed text.
struct keyboard {
    // Texts are taken from the front, one for each read. After the last one the keyboard answers
    // with empty text, like return alone, so an extra read does not leave the test hanging.
    std::deque<std::string> typed;
    std::vector<std::string> shown, errors;
    void install() {
        tesk_fake::on(gate::INPUT_LN, [this](const call& c) {
            EXPECT_EQ(2u, c.args.size());
            put_text(arg_ptr<sdata_t*>(c, 0), typed.empty() ? "" : typed.front());
            if (!typed.empty()) typed.pop_front();
            return 0;
        });
        tesk_fake::on(gate::SHOW, [this](const call& c) {
            shown.push_back(text_at(c, 0));
            return 0;
        });
        tesk_fake::on(gate::INPUTERR_FIELD, [this](const call& c) {
            // Error texts are recorded in order, the empty ones included: an empty text is how the
            // routine clears a message once the input is accepted.
            errors.push_back(text_at(c, 0));
            return 0;
        });
        // Dates: day numbers as the monitor's D conversion gives them, for the tests' one date.
        tesk_fake::on(gate::ICONV, [](const call& c) {
            put_text(arg_ptr<sdata_t*>(c, 0), text_at(c, 1) == "01/02/2024" ? "20486" : "");
            return 0;
        });
        tesk_fake::on(gate::OCONV, [](const call& c) {
            // An unknown day number comes back with a question mark in front, so a wrong
            // conversion shows in the final display.
            put_text(arg_ptr<sdata_t*>(c, 0), text_at(c, 1) == "20486" ? "01/02/2024" : "?" + text_at(c, 1));
            return 0;
        });
    }
};

// One run of the field input. start is the variable's value before it and target the value after
// it; result is 0, or the position of the exit character typed. A null_char of 0xFF means there is
// none, and an empty "errors" entry is a message being cleared.
struct field_case {
    const char* what;
    std::string start, mask;
    std::vector<std::string> typed;
    int null_char;
    std::string exits;
    int result;
    std::string target;
    std::vector<std::string> errors;
    std::string last_shown;   // the final display after the position string
};

TEST_F(TermTest, FieldInput) {
    const std::string TOO_LONG = input_msg::TOO_LONG, NUMERIC = input_msg::NOT_NUMERIC, DATE = input_msg::NOT_DATE;
    // The last display is padded with blanks to cover what stood there before. "12345" under MR2
    // shows as "12345.00", 8 columns, so "5.00" is followed by 4 blanks; the refused "123456"
    // leaves 6. MR2 adds decimals to the display without scaling the value, so the variable holds
    // a plain "5".
    field_case cases[] = {
        {"MR2 shown with decimals", "12345", "MR2", {"5"}, 0xFF, "", 0, "5", {}, "5.00    "},
        {"format mask literal removed", "", "R##-##", {"12-34"}, 0xFF, "", 0, "1234", {}, "12-34"},
        {"format mask too long", "", "R##-##", {"123456", ""}, 0xFF, "", 0, "", {TOO_LONG, ""}, "      "},
        {"trailing minus moves to the front", "", "MR1", {"12.5-"}, 0xFF, "", 0, "-12.5", {}, "-12.5"},
        {"not numeric, then kept", "7", "MR2", {"abc", ""}, 0xFF, "", 0, "7", {NUMERIC, ""}, "7.00"},
        {"no decimals and no scale take any text", "", "ML", {"abc"}, 0xFF, "", 0, "abc", {}, "abc"},
        {"return alone keeps the value", "old", "", {""}, 0xFF, "", 0, "old", {}, "old"},
        {"the null-input character empties", "old", "", {"."}, '.', "", 0, "", {}, "   "},
        {"no null-input character: ordinary", "old", "", {"."}, 0xFF, "", 0, ".", {}, ".  "},
        {"exit character by position, case folded", "old", "", {"b"}, 0xFF, "ABC", 2, "old", {}, "old"},
        {"date converted", "", "D2/", {"01/02/2024"}, 0xFF, "", 0, "20486", {}, "01/02/2024"},
        {"date refused, then accepted", "", "D2/", {"xx", "01/02/2024"}, 0xFF, "", 0, "20486", {DATE, ""},
         "01/02/2024"},
    };
    // Folding must be on for the exit case: "b" has to match the B of "ABC" and return 2, with the
    // old value kept.
    _P_casing(0);
    for (auto& k : cases) {
        tesk_fake::reset();
        keyboard kb;
        kb.typed.assign(k.typed.begin(), k.typed.end());
        kb.install();
        // Without a prompt the displays carry no second position string and no backspace, which
        // keeps the expected texts simple.
        ls()->prompt = char(0xFF);
        // An empty start uses the shared null string, which must not be freed; the STATIC test at
        // the end of the loop covers the cases where it is still there.
        sdata_t* target = k.start.empty() ? _str_null : SV(k.start);
        sdata_t* exits = k.exits.empty() ? nullptr : S(k.exits);
        const int r = _P_input_at_(gate::INPUT_LN, S("@"), &target, 0, S(k.mask), exits, 1, k.null_char);
        // The exit list still belongs to the caller after the call, so it is freed here.
        if (exits) str_free(&exits);
        EXPECT_EQ(k.result, r) << k.what;
        EXPECT_EQ(k.target, R(target)) << k.what;
        EXPECT_EQ(k.errors, kb.errors) << k.what;
        ASSERT_FALSE(kb.shown.empty()) << k.what;
        EXPECT_EQ("@" + k.last_shown, kb.shown.back()) << k.what;
        // Leftover texts would mean that the routine accepted an input it should have refused and
        // asked about again.
        EXPECT_TRUE(kb.typed.empty()) << k.what << ": read too few times";
        if (!(target->f & sd::STATIC)) str_free(&target);
    }
    _P_casing(1);
}

TEST_F(TermTest, FieldInputShowsTheValueThenTheBackspaceOfAPrompt) {
    keyboard kb;
    kb.typed = {"x"};
    kb.install();
    ls()->prompt = ':';
    sdata_t* target = SV("ab");
    _P_input_at_(gate::INPUT_LN, S("<p>"), &target, 0, _str_null, nullptr, 0, 0xFF);
    ASSERT_EQ(2u, kb.shown.size());
    // The value is shown, then the position string again to return to the field's beginning, then
    // a backspace that makes room for the prompt character the read will print.
    EXPECT_EQ("<p>ab<p>\b", kb.shown[0]);
    EXPECT_EQ(1u, tesk_fake::calls_with(gate::INPUT_LN).size());
    // "x" is one shorter than "ab", so one blank wipes the old second character.
    EXPECT_EQ("<p>x ", kb.shown[1]);
    str_free(&target);
}

TEST_F(TermTest, InputNullAndInputerr) {
    // An empty operand switches the null-input character off, as 0xFF; otherwise the first
    // character counts and the rest is ignored.
    EXPECT_EQ(0xFF, _P_inputnull_(S("")));
    EXPECT_EQ('x', _P_inputnull_(S("xy")));
    _P_inputerr(S("bad"));
    _inputerr23(S("worse"));
    auto c = tesk_fake::calls();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(gate::INPUTERR, c[0].code);
    EXPECT_EQ(gate::INPUTERR_FIELD, c[1].code);
}

}  // namespace
