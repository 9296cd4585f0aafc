// The run time's select lists against a monitor played by the recording gate: list strings built
// from ids, READNEXT over batches the "store" hands out, value positions, copies that share a list
// and the holder counts, the rest of a list fetched for a string, and the host-program list calls.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/cp.h"
#include "runtime/ext.h"
#include "runtime/select.h"

namespace {

selctl_t* block(sdata_t* s) { return reinterpret_cast<selctl_t*>(s->s); }

// A store of one list (number 42) handing out its ids in batches of `batch` ids, and the default
// list for a control block naming no list.
struct fake_store {
    std::deque<std::string> ids, defaults;
    size_t batch = 2;
    int rest_calls = 0;

    // The string at *v replaced by a control block and the given ids.
    static void put(sdata_t** v, selctl_t c, const std::vector<std::string>& ids) {
        std::string t;
        for (size_t k = 0; k < ids.size(); ++k) t += (k ? "\xFE" : "") + ids[k];
        sdata_t* s = str_alloc(int(sizeof c + t.size()), sd::VAR);
        std::memcpy(s->s, &c, sizeof c);
        std::memcpy(s->s + sizeof c, t.data(), t.size());
        if (*v && !((*v)->f & sd::STATIC)) str_free(v);
        *v = s;
    }
    void install() {
        tesk_fake::on(gate::SELECT_FETCH, [this](const tesk_fake::call& c) {
            sdata_t** v = tesk_fake::arg_ptr<sdata_t*>(c, 0);
            selctl_t old{};
            if ((*v)->l >= sel::START) std::memcpy(&old, (*v)->s, sizeof old);
            std::deque<std::string>& from = old.listno == 42 ? ids : defaults;
            if (from.empty()) return -1;
            std::vector<std::string> out;
            while (!from.empty() && out.size() < batch) {
                out.push_back(from.front());
                from.pop_front();
            }
            const bool more = !from.empty();
            const int no = old.listno == 42 && more ? 42 : 0;
            put(v, selctl_t{sel::START, old.flags, no, 0, more ? 1 : 0}, out);
            return int(out.size());
        });
        tesk_fake::on(gate::SELECT_REST, [this](const tesk_fake::call& c) {
            ++rest_calls;
            sdata_t** v = tesk_fake::arg_ptr<sdata_t*>(c, 0);
            std::vector<std::string> out(ids.begin(), ids.end());
            ids.clear();
            put(v, selctl_t{sel::START, 0, 0, 0, 0}, out);
            return 0;
        });
        // SELECT of a file: list 42 with its first batch; a zero reference, the default list.
        tesk_fake::on(gate::SELECT, [this](const tesk_fake::call& c) {
            sdata_t** v = tesk_fake::arg_ptr<sdata_t*>(c, 1);
            put(v, selctl_t{sel::START, 0, 42, 0, 1}, {});
            return 0;
        });
    }
};

class Select : public RtTest {
protected:
    fake_store st;
    void SetUp() override {
        RtTest::SetUp();
        st.install();
    }
    // Every id READNEXT gives through the variable until its end.
    std::vector<std::string> read_all(descr_t* d) {
        std::vector<std::string> out;
        sdata_t* id = _str_null;
        while (_P_readnext_d_(&id, d, nullptr, 0)) out.push_back(R(id));
        if (!(id->f & sd::STATIC)) str_free(&id);
        return out;
    }
    descr_t list_of(const std::string& readable_ids) {
        descr_t src{}, d{};
        _lets(&src, S(readable_ids));
        _P_select_d(&src, &d.p, 0);
        d.p->f |= sd::VAR;
        d.f = df::V_SEL;
        d_release(&src);
        return d;
    }
};

TEST_F(Select, AListBuiltFromAStringDeliversItsIdsThenEnds) {
    descr_t d = list_of("A^B");
    EXPECT_EQ(block(d.p)->kind, sel::FROM_IDS);
    EXPECT_EQ(read_all(&d), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(d.f, 0);   // at its end the variable is unassigned
    // Two marks in a row give an empty id; a STATIC target is replaced, not written into.
    d = list_of("X^^Y");
    sdata_t* id = _str_zero;
    ASSERT_EQ(1, _P_readnext_d_(&id, &d, nullptr, 0));
    EXPECT_EQ(R(id), "X");
    EXPECT_NE(id, _str_zero);
    EXPECT_EQ(1, _P_readnext_d_(&id, &d, nullptr, 0));
    EXPECT_EQ(R(id), "");
    EXPECT_EQ(1, _P_readnext_d_(&id, &d, nullptr, 0));
    EXPECT_EQ(R(id), "Y");
    if (!(id->f & sd::STATIC)) str_free(&id);
    d_release(&d);
}

TEST_F(Select, AValuePositionFollowsItsIdInHexadecimal) {
    descr_t d = list_of("A]1A^B]ff^C");
    struct row {
        const char* id;
        int64_t pos;
    } rows[] = {{"A", 26}, {"B", 255}, {"C", 0}};
    sdata_t* id = _str_null;
    for (const row& r : rows) {
        int64_t pos = -1;
        ASSERT_EQ(1, _P_readnext_d_(&id, &d, &pos, 0)) << r.id;
        EXPECT_EQ(R(id), r.id);
        EXPECT_EQ(pos, r.pos) << r.id;
    }
    str_free(&id);
    d_release(&d);
}

TEST_F(Select, AnUnassignedVariableReadsTheDefaultListInBatches) {
    st.defaults = {"d1", "d2", "d3"};
    descr_t d{};
    EXPECT_EQ(read_all(&d), (std::vector<std::string>{"d1", "d2", "d3"}));
    // The first fetch went out with an all-zero control block.
    auto fetches = tesk_fake::calls_with(gate::SELECT_FETCH);
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(d.f, 0);
    // A variable holding something else reads nothing.
    descr_t n{};
    _leti(&n, 5);
    sdata_t* id = _str_null;
    EXPECT_EQ(0, _P_readnext_d_(&id, &n, nullptr, 0));
}

TEST_F(Select, AFileListIsFetchedBatchByBatch) {
    st.ids = {"a", "b", "c", "d", "e"};
    descr_t file{};
    file.f = df::FILE | df::aFILE;
    descr_t d{};
    d.p = _str_null;
    ASSERT_EQ(0, _P_select_d(&file, &d.p, 0));
    d.f = df::V_SEL;
    EXPECT_EQ(read_all(&d), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(tesk_fake::calls_with(gate::SELECT_FETCH).size(), 3u);   // the last batch says no more
}

TEST_F(Select, TheRestOfAListIsFetchedWhenItIsTakenAsAString) {
    st.ids = {"a", "b", "c", "d"};
    descr_t file{};
    file.f = df::FILE | df::aFILE;
    descr_t d{};
    d.p = _str_null;
    _P_select_d(&file, &d.p, 0);
    d.f = df::V_SEL;
    sdata_t* id = _str_null;
    ASSERT_EQ(1, _P_readnext_d_(&id, &d, nullptr, 0));   // a, from the first batch of a and b
    EXPECT_EQ(take(_P_get_str_lst(&d)), "b^c^d");
    EXPECT_EQ(st.rest_calls, 1);
    // Held whole now: no second request, and READNEXT goes on from where it was.
    EXPECT_EQ(take(_P_get_str_lst(&d)), "b^c^d");
    EXPECT_EQ(st.rest_calls, 1);
    EXPECT_EQ(read_all(&d), (std::vector<std::string>{"b", "c", "d"}));
    str_free(&id);
    // Three ids of which one was read: the other two.
    descr_t s = list_of("X^Y^Z");
    ASSERT_EQ(1, _P_readnext_d_(&id, &s, nullptr, 0));
    EXPECT_EQ(take(_P_get_str_lst(&s)), "Y^Z");
    str_free(&id);
    d_release(&s);
}

TEST_F(Select, CopiesShareAListAndOnlyTheLastHolderTellsTheStore) {
    descr_t file{};
    file.f = df::FILE | df::aFILE;
    descr_t a{};
    a.p = _str_null;
    _P_select_d(&file, &a.p, 0);
    a.f = df::V_SEL;
    descr_t b{}, c{};
    _P_copy_descr(&b, &a);
    _P_copy_descr(&c, &a);
    ASSERT_NE(px_extsellist, nullptr);
    EXPECT_EQ(px_extsellist->listno, 42);
    EXPECT_EQ(px_extsellist->count, 3);
    EXPECT_NE(block(b.p)->flags & sel::SHARED, 0);
    // Releasing a copy while others hold the list detaches it quietly.
    d_release(&b);
    d_release(&c);
    EXPECT_TRUE(tesk_fake::calls_with(gate::SELECT_DISCARD).empty());
    EXPECT_EQ(px_extsellist->count, 1);
    // The last holder: the store is told.
    d_release(&a);
    EXPECT_EQ(tesk_fake::calls_with(gate::SELECT_DISCARD).size(), 1u);
    EXPECT_EQ(px_extsellist, nullptr);
    EXPECT_EQ(_dec_selectlist(42), -1);
    EXPECT_EQ(_islast_selectlist(42), 0);
}

TEST_F(Select, ClearSelectOfAVariableAndPassList) {
    descr_t n{};
    _leti(&n, 7);
    _P_clearselect_var(&n);   // no text: the default list
    auto clears = tesk_fake::calls_with(gate::CLEARSELECT);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(tesk_fake::arg(clears[0], 0), 0);
    EXPECT_EQ(n.f, 0);
    descr_t d = list_of("P^Q");
    sdata_t* id = _str_null;
    _P_readnext_d_(&id, &d, nullptr, 0);
    _P_passlist_var(&d);
    auto passes = tesk_fake::calls_with(gate::PASSLIST);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(tesk_fake::arg_ptr<sdata_t>(passes[0], 0), d.p);
    EXPECT_EQ(tesk_fake::arg(passes[0], 1), 16);
    _P_clearselect_var(&d);   // a list: its own list is discarded, not the default list
    EXPECT_EQ(tesk_fake::calls_with(gate::SELECT_DISCARD).size(), 1u);
    EXPECT_EQ(tesk_fake::calls_with(gate::CLEARSELECT).size(), 1u);
    EXPECT_EQ(d.f, 0);
    str_free(&id);
}

TEST_F(Select, HostProgramListHandles) {
    st.defaults = {"d1"};
    int list = -1;
    CPSTR id = _CP_str_null;
    ASSERT_EQ(0, _CP_readnext(&id, &list, nullptr, 0));
    EXPECT_GE(list, 0);
    EXPECT_EQ(R(id), "d1");
    const int h = list;
    EXPECT_EQ(-1, _CP_readnext(&id, &list, nullptr, 0));
    EXPECT_EQ(_CP_errno, -36);
    EXPECT_EQ(list, h);   // the handle is kept
    // A file handle that is not in use: -8, and the new list handle stays.
    int l2 = -1;
    EXPECT_EQ(-1, _CP_select(99, &l2, 0));
    EXPECT_EQ(_CP_errno, -8);
    EXPECT_GE(l2, 0);
    EXPECT_EQ(0, _CP_clearselect(l2));
    EXPECT_EQ(-1, _CP_clearselect(l2));
    EXPECT_EQ(_CP_errno, -36);
    EXPECT_EQ(0, _CP_clearselect(h));
    _CP_str_free(id);
}

// The extended-function numbers of the list statements reach the same routines: PASSLIST hands the
// variable's list string on, RTNLIST ends the list a variable holds before it takes the default
// list, and CLEARSELECT leaves the variable unassigned.
TEST_F(Select, ExtendedFunctionNumbersOfTheListStatements) {
    st.ids = {"r1", "r2"};
    descr_t d = list_of("P^Q");
    EXPECT_EQ(0, _P_ext_(2, ext::PASSLIST, &d));
    auto passes = tesk_fake::calls_with(gate::PASSLIST);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(tesk_fake::arg(passes[0], 1), 16);
    EXPECT_EQ(0, _P_ext_(2, ext::RTNLIST, &d));
    ASSERT_EQ(tesk_fake::calls_with(gate::CLEARSELECT).size(), 1u);
    ASSERT_EQ(tesk_fake::calls_with(gate::SELECT).size(), 1u);
    EXPECT_EQ(d.f & ~df::NCOM, df::V_SEL);
    sdata_t* id = _str_null;
    ASSERT_EQ(1, _P_readnext_d_(&id, &d, nullptr, 0));
    EXPECT_EQ(R(id), "r1");
    // A variable without a list takes the default list without clearing anything.
    descr_t e{};
    EXPECT_EQ(0, _P_ext_(2, ext::RTNLIST, &e));
    EXPECT_EQ(tesk_fake::calls_with(gate::CLEARSELECT).size(), 1u);
    EXPECT_EQ(0, _P_ext_(2, ext::CLEARSELECT, &d));
    EXPECT_EQ(d.f, 0);
    _P_clearselect_var(&e);
    str_free(&id);
}

}  // namespace
