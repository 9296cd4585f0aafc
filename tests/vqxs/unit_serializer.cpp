// VQXS XML serializer: node events in, item text out, through the result handler as the decoder
// drives it. Escapes per context, pieces, end tags, declarations, refused names and DOCTYPEs, and
// characters beyond the BMP arriving as surrogate halves.
#include "vqxs_fixture.h"

#include <functional>

namespace {

// A ByteBuffer made from a string, freed with the object, so it must not be copied. The extra byte
// keeps the allocation from being of size zero for an empty string. It is left unset: the data has
// no terminator, and a reader has to go by size.
struct Buf {
    ByteBuffer b{};
    explicit Buf(const std::string& s) {
        b.size = b.capacity = (int)s.size();
        b.pBuffer = (unsigned char*)malloc(s.size() + 1);
        memcpy(b.pBuffer, s.data(), s.size());
    }
    ~Buf() { free(b.pBuffer); }
    // Overloaded so that &x can be passed straight to a function that takes a const ByteBuffer*;
    // it does not give the address of the Buf.
    const ByteBuffer* operator&() const { return &b; }
};

// The halves of a character beyond the BMP as the stream sends them (three bytes each).
std::string cesu(unsigned cp) {
    // Needs cp to be at least 0x10000, or the subtraction wraps around. For 0x1F600 the rest is
    // 0xF600, the halves are D83D and DE00, and the bytes are ED A0 BD ED B8 80.
    cp -= 0x10000;
    unsigned hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
    std::string s;
    for (unsigned u : {hi, lo}) {
        // The shift binds tighter than the or, so this is 0xE0 with the top four bits of the half
        // added.
        s += (char)(0xE0 | u >> 12);
        s += (char)(0x80 | (u >> 6 & 0x3F));
        s += (char)(0x80 | (u & 0x3F));
    }
    return s;
}

// Expected before items that open with an element, comment, processing instruction or DOCTYPE, but
// not before top-level text, CDATA, attributes or atomic values. It stays even when the DOCTYPE
// behind it is refused.
constexpr char DECL[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct Serializer {
    NameTable* names = NameTable_create();
    ResultHandler* h = ResultHandler_create();
    Serializer() {
        // The position is the name id, so "a" is 1, "k" is 4 and "d" is 5; slot 0 only fills the
        // place. The tests use ids such as 42, 98 and 99 as unknown names, and the loop bound has
        // to follow the length of this list.
        const char* locals[] = {"", "a", "b", "c", "k", "d", "e"};
        for (int i = 1; i < 7; i++) {
            Buf l(locals[i]);
            NameTable_add(names, i, nullptr, &l);
        }
        ResultHandler_setNameTable(h, names);
    }
    ~Serializer() {
        // The handler was given the name table, so it goes before the table does.
        ResultHandler_release(h);
        NameTable_drop(names);
    }
    // Completes the item before the text is taken. No event closes an element, so the end tags of
    // those still open are due by now.
    std::string finish() {
        ResultHandler_setComplete(h);
        return ResultHandler_getString(h);
    }
    // Depth carries the nesting: a new element at the depth of an open one closes that one first,
    // which is how the siblings case gets its </b> before <c>. With empty set the tag is written
    // as <b/>.
    void element(int depth, int id, bool empty = false, const std::string& prefix = "") {
        Buf p(prefix);
        ResultHandler_storeElement(h, 0, &p, id, depth, 0, empty);
    }
    // With complete false the value stays open, and the next call for the same attribute continues
    // it: "12" and then "34" give k="1234".
    void attribute(int depth, int id, const std::string& v, bool complete = true) {
        Buf p(""), val(v);
        ResultHandler_storeAttribute(h, 0, &p, id, &val, depth, 0, complete);
    }
    // Pieces work as for attributes. The serializer has to remember the end of the last piece,
    // since "]]" or a character may be cut in two there.
    void text(int depth, const std::string& t, bool complete = true) {
        Buf x(t);
        ResultHandler_storeText(h, 0, &x, depth, complete);
    }
};

using Events = std::function<void(Serializer&)>;

struct Case {
    const char* what;
    Events events;
    std::string expected;
};

TEST(VqxsSerializer, WritesItemsAsXml) {
    // In text a ">" is escaped only after "]]", even if the brackets came in the piece before:
    // "a]]" and ">b" give "a]]&gt;b", while "]x>" stays as it is. Comments and CDATA sections have
    // their own end marks broken up the same way. A surrogate half without its partner becomes
    // U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"element with text", [](Serializer& s) { s.element(0, 1); s.text(1, "x y&z"); },
         std::string(DECL) + "<a>x y&amp;z</a>"},
        {"empty element", [](Serializer& s) { s.element(0, 2, true); }, std::string(DECL) + "<b/>"},
        {"attribute escapes", [](Serializer& s) { s.element(0, 1); s.attribute(1, 4, "1<2 \"q\" &"); },
         std::string(DECL) + "<a k=\"1&lt;2 &quot;q&quot; &amp;\"></a>"},
        {"attribute item", [](Serializer& s) { s.attribute(0, 4, "v"); }, "k=\"v\""},
        {"attribute in pieces", [](Serializer& s) { s.element(0, 1); s.attribute(1, 4, "12", false); s.attribute(1, 4, "34"); },
         std::string(DECL) + "<a k=\"1234\"></a>"},
        {"text ]]>", [](Serializer& s) { s.text(0, "]]>"); }, "]]&gt;"},
        {"text ]x", [](Serializer& s) { s.text(0, "]x>"); }, "]x>"},
        {"text ]] then >", [](Serializer& s) { s.text(0, "a]]", false); s.text(0, ">b"); }, "a]]&gt;b"},
        {"comment", [](Serializer& s) { Buf t("a-->b"); ResultHandler_storeComment(s.h, 0, &t, 0, 1); },
         std::string(DECL) + "<!--a--&gt;b-->"},
        {"cdata", [](Serializer& s) { Buf t("x]]>y"); ResultHandler_storeCData(s.h, 0, &t, 0, 1); }, "<![CDATA[x]]&gt;y]]>"},
        {"doctype", [](Serializer& s) { Buf n("d"), d("D"); ResultHandler_storeDocTypeDeclaration(s.h, &n, nullptr, &d, 1); },
         std::string(DECL) + "<!DOCTYPE d [D]>"},
        {"atomic value unchanged", [](Serializer& s) { Buf v("a<b"); ResultHandler_storeTypedValue(s.h, 0, 1, &v); }, "a<b"},
        {"siblings", [](Serializer& s) { s.element(0, 1); s.element(1, 2); s.element(1, 3); },
         std::string(DECL) + "<a><b></b><c></c></a>"},
        {"prefix on end tag", [](Serializer& s) { s.element(0, 1, false, "p"); s.text(1, "t"); },
         std::string(DECL) + "<p:a>t</p:a>"},
        {"namespace uri escaped", [](Serializer& s) {
             s.element(0, 1);
             // The uri is written as an attribute value, so the quote, "<" and "&" are escaped
             // while ">" may stay.
             Buf p("p"), u("u\"<&>");
             ResultHandler_storeNamespace(s.h, 0, &p, &u, 1, 1);
         },
         std::string(DECL) + "<a xmlns:p=\"u&quot;&lt;&amp;>\"></a>"},
        {"pi data cannot end the pi", [](Serializer& s) {
             // Escapes are not recognized inside a processing instruction, so a space is put
             // between "?" and ">" instead.
             Buf t("pi"), w(" "), d("x?>y");
             ResultHandler_storePI(s.h, 0, &t, &d, 0, &w, 1);
         },
         std::string(DECL) + "<?pi x? >y?>"},
        {"pi without white space", [](Serializer& s) {
             Buf t("pi"), d("x");
             // Without white space from the caller one space is still written, or target and data
             // would run together as "pix".
             ResultHandler_storePI(s.h, 0, &t, &d, 0, nullptr, 1);
         },
         std::string(DECL) + "<?pi x?>"},
        {"unsafe doctype refused", [](Serializer& s) {
             // A "]" outside a literal would end the internal subset early, and the rest would
             // land in the document as markup. The whole declaration is dropped, and the element
             // after it is written as usual.
             Buf n("d"), d("]><evil/>");
             ResultHandler_storeDocTypeDeclaration(s.h, &n, nullptr, &d, 1);
             s.element(0, 5);
         },
         std::string(DECL) + "<d></d>"},
        {"unsafe doctype name refused", [](Serializer& s) {
             Buf n("d><x"), d("");
             ResultHandler_storeDocTypeDeclaration(s.h, &n, nullptr, &d, 1);
         },
         DECL},
        {"doctype with ] inside a literal", [](Serializer& s) {
             // Here the "]" is inside quotes, where it ends nothing, so the check has to follow
             // literals and not merely search for the character.
             Buf n("d"), d("<!ENTITY e \"v]\">");
             ResultHandler_storeDocTypeDeclaration(s.h, &n, nullptr, &d, 1);
         },
         std::string(DECL) + "<!DOCTYPE d [<!ENTITY e \"v]\">]>"},
        {"unknown element name refused", [](Serializer& s) {
             s.element(0, 1);
             // Id 99 has no name, so no tag is written. Its attribute is dropped with it rather
             // than given to <a>, but its text is kept and ends up in <a>.
             s.element(1, 99);
             s.attribute(2, 4, "dropped");
             s.text(2, "t");
         },
         std::string(DECL) + "<a>t</a>"},
        {"unknown attribute name refused", [](Serializer& s) { s.element(0, 1); s.attribute(1, 98, "v"); s.attribute(1, 4, "w"); },
         std::string(DECL) + "<a k=\"w\"></a>"},
        {"beyond the BMP in text", [](Serializer& s) { s.text(0, "x" + cesu(0x1F600) + "y"); }, "x\xF0\x9F\x98\x80y"},
        {"beyond the BMP in an attribute", [](Serializer& s) { s.attribute(0, 4, cesu(0x1D11E)); }, "k=\"\xF0\x9D\x84\x9E\""},
        {"pair split between pieces", [](Serializer& s) {
             std::string pair = cesu(0x1F600);
             // The pair is six bytes long and the cut falls after four, inside the second half.
             // One whole half and one loose byte must therefore be carried over to the next piece.
             s.text(0, "x" + pair.substr(0, 4), false);
             s.text(0, pair.substr(4) + "y");
         },
         "x\xF0\x9F\x98\x80y"},
        {"lone half", [](Serializer& s) { s.text(0, cesu(0x1F600).substr(0, 3) + "z"); }, "\xEF\xBF\xBDz"},
        {"three-byte character cut between pieces", [](Serializer& s) { s.text(0, "\xE2\x82", false); s.text(0, "\xAC"); },
         "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        // A new handler and name table for each case, so no open element or leftover piece reaches
        // the next one.
        Serializer s;
        ResultHandler_reset(s.h);
        c.events(s);
        EXPECT_EQ(s.finish(), c.expected) << c.what;
    }
}

TEST(VqxsSerializer, RefusalsAreReported) {
    Serializer s;
    // The helper discards what the store call returns, so the refusal is seen only through the
    // global error code and message.
    s.element(0, 42);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1003);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "SerializationHandler_storeElement(): unknown name id [42].");
    s.element(0, -1);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "SerializationHandler_storeElement(): name is negative.");
}

TEST(VqxsSerializer, NoEventGivesAnEmptyTextAndResetReusesTheBuffer) {
    ResultHandler* h = ResultHandler_create();
    // Before any event the text is an empty string, not null.
    EXPECT_STREQ(ResultHandler_getString(h), "");
    Buf v("42");
    // This handler has no name table; an atomic value refers to no name id.
    ResultHandler_storeTypedValue(h, 0, 1, &v);
    ResultHandler_setComplete(h);
    EXPECT_STREQ(ResultHandler_getString(h), "42");
    // Without the reset the first item's text would still stand in front of the second.
    ResultHandler_reset(h);
    Buf w("43");
    ResultHandler_storeTypedValue(h, 0, 1, &w);
    ResultHandler_setComplete(h);
    EXPECT_STREQ(ResultHandler_getString(h), "43");
    ResultHandler_release(h);
}

}  // namespace
