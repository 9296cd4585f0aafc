// The terminal end to end on a pty: the run time's terminal routines in a child whose terminal is
// the pty's slave, the image's terminal routines behind the gate (dispatched by their gate codes as
// the monitor's registry does), and the test typing at the master. Pages at the terminal's depth
// with headings and footings, @ codes from the type's definition, INPUT with erase, lengths,
// time-outs and DATA, the field input with masks, dates, the three messages, exit and null-input
// characters, and GET with terminators and time-outs.
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "image/mk/terminals.h"
#include "image/term_dev.h"
#include "image/routines/term.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/term.h"
// After the gate codes: the terminal headers define ECHO as a macro.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using tesk_fake::arg;
using tesk_fake::arg_ptr;
using tesk_fake::call;

std::string text_of(const sdata_t* s) { return s ? std::string(s->s, size_t(s->l)) : std::string(); }

// The gate as the monitor's registry runs it for the terminal's codes: the image's routine with
// the operands the code announces.
using gate::receiver;
const gate::receiver_row kRoutes[] = {
    receiver<gate::PRINT, vr::r_print>,         receiver<gate::PRINT_N, vr::r_print>,
    receiver<gate::CRT, vr::r_crt>,             receiver<gate::CRT_N, vr::r_crt>,
    receiver<gate::SHOW, vr::r_crt>,            receiver<gate::HEADING, vr::r_heading>,
    receiver<gate::FOOTING, vr::r_footing>,     receiver<gate::PAGE, vr::r_page>,
    receiver<gate::PROMPT, vr::r_prompt>,       receiver<gate::AT_MONITOR, vr::r_at_monitor>,
    receiver<gate::INPUT, vr::r_input>,         receiver<gate::INPUT_L, vr::r_input_l>,
    receiver<gate::INPUT_LN, vr::r_input_l>,    receiver<gate::INPUT_LN_, vr::r_input_l>,
    receiver<gate::INPUT_X, vr::r_input_x>,     receiver<gate::IN, vr::r_in>,
    receiver<gate::INPUTERR_FIELD, vr::r_inputerr>, receiver<gate::GET, vr::r_get>,
    receiver<gate::DATA, vr::r_data>,           receiver<gate::SYSTEM, vr::r_system>,
};

int registry(const call& c) {
    for (const gate::receiver_row& r : kRoutes) {
        if (r.code != c.code) continue;
        uint64_t a[16] = {};
        for (size_t k = 0; k < c.args.size() && k < 16; ++k) a[k] = c.args[k];
        return r.fn(a, int(c.code >> 24), int(c.code & 0xFF));
    }
    return -1;
}

// What no image routine answers in this process: the definitions file (the machine's item for the
// type) and the date conversions of the monitor.
void install_gate(const char* type) {
    tesk_fake::reset();
    tesk_fake::on_any(registry);
    static std::string prog;
    const std::vector<uint8_t> p = mk_terminal_program(type);
    prog.assign(p.begin(), p.end());
    tesk_fake::on(gate::OPEN, [](const call&) { return 0; });
    tesk_fake::on(gate::CLOSE, [](const call&) { return 0; });
    tesk_fake::on(gate::READ, [](const call& c) {
        put_text(arg_ptr<sdata_t*>(c, 2), prog);
        return 0;
    });
    tesk_fake::on(gate::ICONV, [](const call& c) {
        sdata_t** v = arg_ptr<sdata_t*>(c, 1);
        put_text(arg_ptr<sdata_t*>(c, 0), text_of(*v) == "01/02/2024" ? "20486" : "");
        return 0;
    });
    tesk_fake::on(gate::OCONV, [](const call& c) {
        sdata_t** v = arg_ptr<sdata_t*>(c, 1);
        put_text(arg_ptr<sdata_t*>(c, 0), text_of(*v) == "20486" ? "01/02/2024" : "");
        return 0;
    });
}

sdata_t* tmp(const std::string& t) {
    sdata_t* s = str_alloc(int(t.size()), sd::TMP);
    if (!t.empty()) std::memcpy(s->s, t.data(), t.size());
    return s;
}

void say(const std::string& t) { _P_print(tmp(t)); }

// The test's side of the pty: everything the child wrote, and keys typed.
struct pty {
    int master = -1;
    pid_t pid = -1;
    std::string seen;
    size_t mark = 0;   // what waits have consumed

    // Reads until the text appears after the mark (which then moves past it); false after 10 s.
    bool wait_for(const std::string& text) {
        for (int spent = 0; spent < 10000;) {
            const size_t at = seen.find(text, mark);
            if (at != std::string::npos) {
                mark = at + text.size();
                return true;
            }
            pollfd pf{master, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) {
                spent += 100;
                continue;
            }
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, size_t(n));
        }
        return false;
    }
    void type(const std::string& keys) { ASSERT_EQ(ssize_t(keys.size()), write(master, keys.data(), keys.size())); }
    int finish() {
        int st = -1;
        wait_for("\x04" "END");
        waitpid(pid, &st, 0);
        close(master);
        return st;
    }
};

// Runs program in a child on a raw pty (width 80, depth rows) with the gate above.
pty start(void (*program)(), const char* type, int rows) {
    pty p;
    termios raw{};
    cfmakeraw(&raw);
    winsize ws{uint16_t(rows), 80, 0, 0};
    p.pid = forkpty(&p.master, nullptr, &raw, &ws);
    if (p.pid == 0) {
        install_gate(type);
        term_reset();
        term_setup(type, 80, rows);
        program();
        const char end[] = "\x04" "END";
        (void)!write(1, end, sizeof end - 1);
        _exit(0);
    }
    return p;
}

class TerminalOnPty : public RtTest {};

void pages_program() {
    _P_heading(tmp("REPORT PAGE 'P'"));
    _P_footing(tmp("END OF 'P'"));
    for (int k = 1; k <= 20; ++k) say("line " + std::to_string(k));
    _P_page();
    say("DONE");
}

TEST_F(TerminalOnPty, PagesAtTheTerminalsDepth) {
    pty p = start(pages_program, "vt100", 10);
    ASSERT_TRUE(p.wait_for("DONE\r\n"));
    std::string want;
    int line = 1;
    for (int page = 1; page <= 3; ++page) {
        want += "REPORT PAGE " + std::to_string(page) + "\r\n";
        int body = 0;
        for (; body < 8 && line <= 20; ++body) want += "line " + std::to_string(line++) + "\r\n";
        for (; body < 8; ++body) want += "\r\n";             // PAGE fills the page to its footing
        want += "END OF " + std::to_string(page) + "\r\n";
    }
    want += "REPORT PAGE 4\r\nDONE\r\n";
    EXPECT_EQ(want, p.seen.substr(0, p.mark));
    EXPECT_EQ(0, p.finish());
}

void cursor_program() {
    _P_crt_n(_P_at2_(4, 9));
    _P_crt_n(_P_at2_(-1, -1));
    _P_crt_n(_P_at2_(-4, -1));
    _P_crt_n(_P_at2_(2, -1));
    say("|");
}

TEST_F(TerminalOnPty, CursorCodesOfTheTerminalType) {
    pty vt = start(cursor_program, "vt100", 24);
    ASSERT_TRUE(vt.wait_for("|"));
    EXPECT_EQ("\x1b[10;05H\x1b[H\x1b[2J\x1b[K\r\x1b[C\x1b[C|", vt.seen.substr(0, vt.mark));
    EXPECT_EQ(0, vt.finish());
    pty xt = start(cursor_program, "xterm", 24);
    ASSERT_TRUE(xt.wait_for("|"));
    EXPECT_EQ("\x1b[10;5H", xt.seen.substr(0, 7));
    EXPECT_EQ(0, xt.finish());
}

void input_program() {
    _P_prompt(tmp("?"));
    sdata_t* v = _str_null;
    _P_input(gate::INPUT, &v);
    say("got[" + text_of(v) + "]");
    _P_input_l(gate::INPUT_L, &v, 3);                       // ends by itself after three keys
    say("got[" + text_of(v) + "]");
    const int ok = _P_input_x(gate::INPUT_X, &v, 3);        // three tenths and no key: ELSE
    say(ok ? "typed" : "timeout");
    _P_stk_data(tmp("stacked"));
    _P_input(gate::INPUT, &v);
    say("got[" + text_of(v) + "]");
    _P_prompt(tmp(""));
    _P_input_l(gate::INPUT_LN_, &v, 4);                     // underscores, no line end
    say("got[" + text_of(v) + "]");
    str_free(&v);
}

TEST_F(TerminalOnPty, InputLinesEraseLengthsTimeoutsAndData) {
    pty p = start(input_program, "vt100", 24);
    ASSERT_TRUE(p.wait_for("?"));
    p.type("hex\x7fllo\r");
    ASSERT_TRUE(p.wait_for("hex\b \bllo\r\ngot[hello]\r\n"));
    ASSERT_TRUE(p.wait_for("?"));
    p.type("abc");
    ASSERT_TRUE(p.wait_for("abc\r\ngot[abc]\r\n"));
    ASSERT_TRUE(p.wait_for("timeout\r\n"));
    ASSERT_TRUE(p.wait_for("got[stacked]\r\n"));
    ASSERT_TRUE(p.wait_for("____\b\b\b\b"));
    p.type("12\b3\r");
    ASSERT_TRUE(p.wait_for("12\b_\b3got[13]\r\n"));
    EXPECT_EQ(0, p.finish());
}

// One field read by INPUT @ at (10, 5) of the value start, its outcome printed.
void field(const char* start_value, const char* mask, const char* exits, int null_char) {
    sdata_t* v = start_value[0] ? tmp(start_value) : _str_null;
    if (v != _str_null) v->f = sd::VAR;
    sdata_t* keys = exits[0] ? tmp(exits) : nullptr;
    const int r = _P_input_at_(gate::INPUT_LN, _P_at2_(10, 5), &v, 0, tmp(mask), keys, 1, null_char);
    if (keys) str_free(&keys);
    say("result " + std::to_string(r) + " got[" + text_of(v) + "]");
    if (!(v->f & sd::STATIC)) str_free(&v);
}

void field_program() {
    _P_casing(0);                                           // exit keys match in either case
    _P_prompt(tmp(""));
    field("12345", "MR2", "", 0xFF);
    field("", "D2/", "", 0xFF);
    field("", "R##-##", "", 0xFF);
    field("old", "", "", '.');
    field("old", "", "XYZ", 0xFF);
}

TEST_F(TerminalOnPty, FieldInputMasksDatesMessagesAndKeys) {
    const std::string at = "\x1b[06;11H";
    const std::string err_line = "\x1b" "7\x1b[24;1H";
    pty p = start(field_program, "vt100", 24);
    ASSERT_TRUE(p.wait_for(at + "12345.00" + at));
    p.type("abc\r");
    ASSERT_TRUE(p.wait_for(err_line + " field must be numeric\x1b[K\x1b" "8"));
    p.type("5\r");
    ASSERT_TRUE(p.wait_for(at + "5.00    "));
    ASSERT_TRUE(p.wait_for("result 0 got[5]\r\n"));
    p.type("xx\r");
    ASSERT_TRUE(p.wait_for(" field must be date"));
    p.type("01/02/2024\r");
    ASSERT_TRUE(p.wait_for(at + "01/02/2024"));
    ASSERT_TRUE(p.wait_for("result 0 got[20486]\r\n"));
    p.type("123456\r");
    ASSERT_TRUE(p.wait_for(" field is too long!"));
    p.type("12-34\r");
    ASSERT_TRUE(p.wait_for("result 0 got[1234]\r\n"));
    p.type(".\r");                                          // the null-input character
    ASSERT_TRUE(p.wait_for("result 0 got[]\r\n"));
    p.type("y\r");                                          // the second exit key, in either case
    ASSERT_TRUE(p.wait_for("result 2 got[old]\r\n"));
    EXPECT_EQ(0, p.finish());
}

void get_program() {
    sdata_t* t = _str_null;
    sdata_t* t2 = _str_null;
    int ok = _P_get_(0, &t, 0, 1, 0, tmp(";,"), &t2, 0);
    say("get " + std::to_string(ok) + " [" + text_of(t) + "] by [" + text_of(t2) + "]");
    ok = _P_get_(2, &t, 0, 0, 0, nullptr, &t2, 0);
    say("get " + std::to_string(ok) + " [" + text_of(t) + "] by [" + text_of(t2) + "]");
    ok = _P_get_(5, &t, 3, 0, 0, nullptr, nullptr, 0);
    say("get " + std::to_string(ok) + " [" + text_of(t) + "]");
    int64_t code = 0;
    ok = _P_in(&code, 2);
    say("in " + std::to_string(ok) + " " + std::to_string(code));
    str_free(&t);
    str_free(&t2);
}

TEST_F(TerminalOnPty, GetWithTerminatorsAndTimeouts) {
    pty p = start(get_program, "vt100", 24);
    p.type("ab,");
    ASSERT_TRUE(p.wait_for("ab"));
    ASSERT_TRUE(p.wait_for("get 1 [ab] by [,]\r\n"));
    p.type("xyz");
    ASSERT_TRUE(p.wait_for("get 1 [xy] by []\r\n"));        // the length ends it; no echo asked
    ASSERT_TRUE(p.wait_for("get 0 [z]\r\n"));               // the rest, then three tenths of nothing
    ASSERT_TRUE(p.wait_for("in 0 0\r\n"));
    EXPECT_EQ(0, p.finish());
}

}  // namespace
