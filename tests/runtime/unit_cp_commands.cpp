// The host-program interface's command calls and the run time of TCLREAD, PROCREAD and ASSIGNED
// against the recording gate: entry codes and operands by kind, result variables that always hold a
// string afterwards, the SYSTEM answers the interface gives itself, and the empty string for a
// result the monitor did not store.
#include <cstring>
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/commands.h"
#include "runtime/cp.h"
#include "runtime/value.h"

using namespace tesk_fake;

namespace {

std::string str(CPSTR s) { return s ? std::string(s->s, size_t(s->l)) : "(null)"; }

class CpCommands : public RtTest {
protected:
    void SetUp() override {
        RtTest::SetUp();
        _CP_errno = 0;
    }
};

// DATA and SLEEP hand the monitor the address of their text; a refusal is -1 with its number.
TEST_F(CpCommands, DataAndSleepSendTheirCodes) {
    struct row {
        int (*call)(CPSTR);
        uint32_t code;
    } rows[] = {{_CP_data, gate::DATA}, {_CP_sleep, gate::SLEEP}};
    for (const row& r : rows) {
        reset();
        std::string sent;
        on(r.code, [&sent](const call& c) {
            sent = str(*arg_ptr<CPSTR>(c, 0));
            return 0;
        });
        CPSTR s = _CP_mkstr("12");
        EXPECT_EQ(0, r.call(s));
        ASSERT_EQ(1u, calls().size());
        EXPECT_EQ(r.code, calls()[0].code);
        EXPECT_EQ("12", sent);
        reset();
        push_result(-5);
        EXPECT_EQ(-1, r.call(s));
        EXPECT_EQ(-5, _CP_errno);
        _CP_str_free(s);
    }
}

TEST_F(CpCommands, ExecuteKindsSendTheirCodesAndFillTheirVariables) {
    struct row {
        int kind;
        uint32_t code;
        size_t operands;
    } rows[] = {{0, gate::EXECUTE, 1}, {1, gate::EXECUTE_RETURNING, 2}, {2, gate::EXECUTE_CAPTURING, 2},
                {3, gate::EXECUTE_BOTH, 3}, {5, gate::EXECUTE, 1}};
    for (const row& r : rows) {
        reset();
        // The monitor stores a new block in the first result variable and leaves the second empty.
        std::string sent;
        on(r.code, [&sent](const call& c) {
            sent = str(*arg_ptr<CPSTR>(c, 0));   // the command's address is only valid during the call
            if (c.args.size() > 1) *arg_ptr<CPSTR>(c, 1) = str_alloc(3, sd::TMP);
            if (c.args.size() > 2) *arg_ptr<CPSTR>(c, 2) = nullptr;
            if (c.args.size() > 1) std::memcpy((*arg_ptr<CPSTR>(c, 1))->s, "out", 3);
            return 0;
        });
        CPSTR cmd = _CP_mkstr("WHO"), cap = _CP_str_null, ret = _CP_str_null;
        EXPECT_EQ(0, _CP_execute(r.kind, cmd, &cap, &ret)) << r.kind;
        ASSERT_EQ(1u, calls().size()) << r.kind;
        EXPECT_EQ(r.code, calls()[0].code) << r.kind;
        EXPECT_EQ("WHO", sent);
        CPSTR first = r.kind == 1 ? ret : cap;
        if (r.operands > 1) {
            EXPECT_EQ("out", str(first)) << r.kind;
            EXPECT_EQ(sd::VAR, first->f) << r.kind;
        }
        // A variable the monitor emptied holds the interface's empty string.
        if (r.kind == 3) EXPECT_EQ(_CP_str_null, ret);
        _CP_str_free(cap);
        _CP_str_free(ret);
        _CP_str_free(cmd);
    }
}

TEST_F(CpCommands, ExecuteFailuresAndMissingVariables) {
    push_result(-7);
    CPSTR cmd = _CP_mkstr("X"), cap = _CP_str_null;
    EXPECT_EQ(-1, _CP_execute(0, cmd, nullptr, nullptr));
    EXPECT_EQ(-7, _CP_errno);
    // A kind whose variable is not given makes no call.
    reset();
    EXPECT_EQ(-1, _CP_execute(3, cmd, &cap, nullptr));
    EXPECT_EQ(-34, _CP_errno);
    EXPECT_TRUE(calls().empty());
    // A success leaves the old error number alone (written only on failure).
    EXPECT_EQ(0, _CP_execute(0, cmd, nullptr, nullptr));
    EXPECT_EQ(-34, _CP_errno);
    _CP_str_free(cmd);
}

TEST_F(CpCommands, SystemAnswersThreeNumbersItselfAndAsksTheMonitorTheRest) {
    CPSTR s = _CP_mkstr("text");
    EXPECT_EQ(0, _CP_system(&s, 33, 0));
    EXPECT_EQ("", str(s));
    EXPECT_EQ(0, _CP_system(&s, 36, 0));
    EXPECT_EQ("4", str(s));
    _CP_set_interrupt(10);
    EXPECT_EQ(0, _CP_system(&s, 37, 0));
    EXPECT_EQ("10", str(s));
    EXPECT_TRUE(calls().empty());
    on(gate::SYSTEM, [](const call& c) {
        EXPECT_EQ(99, arg(c, 0));
        EXPECT_EQ(5, arg(c, 2));
        CPSTR* v = arg_ptr<CPSTR>(c, 1);   // nothing stored: the old text given up, no new one
        _CP_str_free(*v);
        *v = nullptr;
        return -3;
    });
    EXPECT_EQ(-1, _CP_system(&s, 99, 5));
    EXPECT_EQ(-3, _CP_errno);
    EXPECT_EQ(_CP_str_null, s);
    EXPECT_EQ(-1, _CP_system(nullptr, 36, 0));
}

TEST_F(CpCommands, SentenceProcreadAndAssigned) {
    // Nothing stored: the empty string, never a null pointer.
    EXPECT_EQ(_str_null, _P_tclread_());
    on(gate::TCLREAD, [](const call& c) {
        CPSTR* p = arg_ptr<CPSTR>(c, 0);
        *p = str_alloc(3, sd::TMP);
        std::memcpy((*p)->s, "RUN", 3);
        return 0;
    });
    sdata_t* s = _P_tclread_();
    EXPECT_EQ("RUN", str(s));
    sd_release(s);
    push_result(-1);
    sdata_t* t = _str_null;
    EXPECT_EQ(0, _P_procread(&t));
    EXPECT_EQ(1, _P_procread(&t));
    descr_t d{};
    EXPECT_EQ(0, _P_assigned_(&d));
    d.f = df::NCOM;
    EXPECT_EQ(0, _P_assigned_(&d));
    d.f = df::NCOM | df::STR;
    EXPECT_EQ(1, _P_assigned_(&d));
}

}  // namespace
