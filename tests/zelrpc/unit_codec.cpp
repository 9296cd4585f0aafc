// Packet building and data-area unpacking.
#include "zelrpc_fixture.h"

#include <arpa/inet.h>

#include <cmath>
#include <limits>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a copy, so a test can keep one packet while it builds the next in the shared write
// buffer. It uses EXPECT because ASSERT cannot be used in a function that returns a value; pkt and
// len start as null and 0 so that a failed build can yield an empty vector.
Bytes build(int transport, std::vector<qzrpcdata> args, const char* name = nullptr, int key = 0) {
    char* pkt = nullptr;
    int len = 0;
    EXPECT_EQ(qzrpc_build_packet(transport, key, (int)args.size(), args.data(), name, &pkt, &len), 0);
    return Bytes(pkt, pkt + len);
}

// Header words in host order.
uint32_t hword(const Bytes& p, int i, int transport = 1) {
    uint32_t v;
    std::memcpy(&v, p.data() + 4 * i, 4);
    // Transport 1 carries header words in network order, transport 2 in the host's own order.
    return transport == 1 ? ntohl(v) : v;
}

int unpack(int transport, Bytes& area, std::vector<qzrpcdata>& out, int total, int namelen = 0) {
    // One record more than the descriptors, because a name, if there is one, is stored after the
    // arguments.
    out.assign(total + 1, qzrpcdata{});
    // Passed as a copy because the call writes the new record total back, which goes up by one
    // when a name is present.
    int t = total;
    return qzrpc_unpack_args(transport, (char*)area.data(), (int)area.size(), &t, total, namelen,
                             out.data());
}

class ZelrpcCodec : public ZelrpcTest {};

TEST_F(ZelrpcCodec, SingleIntegerReplyHasTheDocumentedBytes) {
    // Fixes the low half of the first header word, which carries the sequence number, so the whole
    // packet can be compared.
    qzrpc_cur_seqno = 5;
    Bytes p = build(1, {zi(30096)});
    // The header takes 24 bytes: the second word is the data length 12, and the sixth, 0x00010000,
    // says one argument and a name of length 0. The data follow: a descriptor with length 1 and
    // type 0, then 30096 = 0x7590 as four bytes, high byte first.
    Bytes want = {0x6C, 0x01, 0x00, 0x05, 0, 0, 0, 0x0C, 0, 0, 0, 0,    0x02, 0, 0, 0,    0, 0,
                  0,    0,    0,    0x01, 0, 0, 0, 0,    0, 1, 0, 0,    0,    0, 0, 0,    0x75, 0x90};
    EXPECT_EQ(p, want);
    EXPECT_EQ(qzrpc_real_data_size, 12);
    EXPECT_EQ(qzrpc_snd_data_size, 12);
}

TEST_F(ZelrpcCodec, SequenceNumberRunsModuloEight) {
    for (int i = 0; i < 10; i++) {
        Bytes p = build(1, {zi(1)});
        // Ten packets are enough to see the wrap: the eighth carries 7, the ninth 0 and the tenth
        // 1.
        EXPECT_EQ(hword(p, 0) & 0xFFFF, (uint32_t)(i % 8));
    }
}

TEST_F(ZelrpcCodec, EveryTypeRoundTripsInBothTransports) {
    int32_t ints[3] = {1, -2, 0x7FFFFFFF};
    double dbls[2] = {-1.5, 6.02214076e23};
    // The length is given because the text holds a NUL, at which the plain constructor would stop.
    // Counted strings must carry it through.
    std::string counted = std::string("a\xFE" "b\0c", 5);
    for (int transport : {1, 2}) {
        SCOPED_TRACE(transport);
        qzrpcdata ia{}, da{}, ea{}, eda{}, nullstr{};
        ia.datatype = QZRPC_TYPE_INT_ARRAY, ia.datalen = 3, ia.arg.qz_int_ptr = ints;
        da.datatype = QZRPC_TYPE_DOUBLE_ARRAY, da.datalen = 2, da.arg.qz_dbl_ptr = dbls;
        ea.datatype = QZRPC_TYPE_INT_ARRAY, ea.datalen = 0;
        eda.datatype = QZRPC_TYPE_DOUBLE_ARRAY, eda.datalen = 0;
        nullstr.datatype = QZRPC_TYPE_STRING, nullstr.datalen = 0;
        // 14 records, among them the awkward ones: null and empty strings, empty arrays, negative
        // zero, and the smallest 32-bit and 64-bit integers. The checks below go by position, so a
        // record added in the middle shifts the indexes.
        std::vector<qzrpcdata> in = {zi(-7),     zd(3.25),       zc("hello"),  zs(counted),
                                     ia,         da,             zc("-9223372036854775808", 6),
                                     zc(nullptr), nullstr,       zs(""),       ea,
                                     eda,        zd(-0.0),       zi(INT32_MIN)};
        Bytes p = build(transport, in, "PROC");
        // The sixth word holds the argument count in its high half and the name length in its low
        // half: 14 arguments and "PROC" give 0x000E0004.
        uint32_t w5 = hword(p, 5, transport);
        EXPECT_EQ(w5 >> 16, in.size());
        EXPECT_EQ(w5 & 0xFFFF, 4u);
        // The length word counts the data area only, without the 24 header bytes.
        EXPECT_EQ(hword(p, 1, transport), p.size() - 24);
        Bytes area(p.begin() + 24, p.end());
        std::vector<qzrpcdata> out;
        int total = (int)in.size();
        out.assign(total + 1, qzrpcdata{});
        ASSERT_EQ(qzrpc_unpack_args(transport, (char*)area.data(), (int)area.size(), &total,
                                    (int)in.size(), 4, out.data()),
                  0);
        // The total comes back as 15, the name being counted as a record.
        EXPECT_EQ(total, (int)in.size() + 1);
        EXPECT_EQ(out[0].arg.qz_int, -7);
        EXPECT_EQ(out[1].arg.qz_dbl, 3.25);
        EXPECT_STREQ(out[2].arg.qz_chr, "hello");
        EXPECT_EQ(out[2].datalen, 5);
        EXPECT_EQ(std::string(out[3].arg.qz_str.text, out[3].arg.qz_str.len), counted);
        EXPECT_EQ(out[4].datalen, 3);
        for (int k = 0; k < 3; k++) EXPECT_EQ(out[4].arg.qz_int_ptr[k], ints[k]);
        EXPECT_EQ(out[5].datalen, 2);
        for (int k = 0; k < 2; k++) {
            double d;
            // The array may start on an address that is not a multiple of 8, so the doubles are
            // copied out.
            std::memcpy(&d, (char*)out[5].arg.qz_dbl_ptr + 8 * k, 8);
            EXPECT_EQ(d, dbls[k]);
        }
        EXPECT_EQ(out[6].datatype, 6);
        EXPECT_STREQ(out[6].arg.qz_chr, "-9223372036854775808");
        EXPECT_EQ(out[7].datalen, 0);
        // A null string comes back as a null pointer and not as an empty text, so the receiver can
        // tell the two apart. Empty arrays below also come back with null pointers.
        EXPECT_EQ(out[7].arg.qz_chr, nullptr);
        EXPECT_EQ(out[8].arg.qz_str.len, 0);
        EXPECT_EQ(out[9].arg.qz_str.len, 0);
        EXPECT_EQ(out[10].arg.qz_int_ptr, nullptr);
        EXPECT_EQ(out[11].arg.qz_dbl_ptr, nullptr);
        // Checked by sign bit because -0.0 == 0.0 holds, so a lost sign would pass a plain
        // comparison.
        EXPECT_TRUE(std::signbit(out[12].arg.qz_dbl));
        EXPECT_EQ(out[13].arg.qz_int, INT32_MIN);
        for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(out[i].datatype, in[i].datatype) << i;
        // The name's record has type 6, although its text is read as a counted string.
        EXPECT_EQ(out[14].datatype, 6);
        EXPECT_EQ(std::string(out[14].arg.qz_str.text, out[14].arg.qz_str.len), "PROC");
    }
}

TEST_F(ZelrpcCodec, DoubleWireFormIsMostSignificantByteFirst) {
    // Transport 2 is used on purpose: its header words stay in host order, but the bytes of a
    // double must not follow the host. 1.0 is 0x3FF0000000000000.
    Bytes p = build(2, {zd(1.0)});
    // descriptor (8) then the value at offset 8 of the data area.
    Bytes want = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(p.begin() + 32, p.begin() + 40), want);
}

TEST_F(ZelrpcCodec, ValuesStartOnMultiplesOfFour) {
    // A 5-byte counted string then an integer: the integer starts 3 padding bytes later.
    Bytes p = build(1, {zs("abcde"), zi(0x01020304)});
    // data: 16 descriptor bytes, string at 16..20, integer at 24.
    EXPECT_EQ(p.size(), 24u + 28u);
    EXPECT_EQ(be32(p.data() + 24 + 24), 0x01020304u);
    // A counted string without text packs no bytes; its descriptor keeps the record's length.
    qzrpcdata nul{};
    nul.datatype = QZRPC_TYPE_STRING;
    nul.datalen = 9;
    // The descriptor says 9, yet no value bytes follow it, so the integer comes straight after the
    // two descriptors at offset 16 and the data area is 20 bytes long.
    Bytes q = build(1, {nul, zi(5)});
    EXPECT_EQ(be32(q.data() + 24), 9u);
    EXPECT_EQ(be32(q.data() + 24 + 16), 5u);
    EXPECT_EQ(q.size(), 24u + 20u);
}

TEST_F(ZelrpcCodec, PaddingBytesAreZeroWhateverTheBufferHeldBefore) {
    // A packet that fills the buffer with 'S', then one whose strings leave padding there.
    build(1, {zs(std::string(4000, 'S'))});
    // The lengths leave remainders 1, 2 and 3 on division by 4; a multiple of 4 would have no
    // padding to look at.
    for (size_t n : {1, 2, 3, 5, 6, 7, 40 - 3}) {
        Bytes p = build(1, {zs(std::string(n, 'a')), zi(1), zc("xy"), zi(2)});
        // data: 32 descriptor bytes, the string, padding, the integer, "xy" and its NUL, padding.
        const size_t s = 24 + 32, pad = (4 - n % 4) % 4;
        for (size_t k = 0; k < pad; ++k) EXPECT_EQ(0, p[s + n + k]) << n << " " << k;
        // Offset of "xy". For n = 5 the string starts at 56, padding fills 61 to 63, the integer
        // takes 64 to 67 and "xy" starts at 68, so the byte checked below is 71.
        const size_t c = s + n + pad + 4;
        EXPECT_EQ(0, p[c + 3]) << n;   // the byte after "xy\0"
    }
}

TEST_F(ZelrpcCodec, BuildRefusesBadArgumentLists) {
    char* pkt;
    int len;
    // One more than the limit of 2048 arguments. The same array serves the count of exactly 2048
    // further down, which must still be accepted.
    std::vector<qzrpcdata> many(2049, zi(1));
    EXPECT_EQ(qzrpc_build_packet(1, 0, 2049, many.data(), nullptr, &pkt, &len), QZRPC_E_BADLEN);
    EXPECT_EQ(qzrpc_build_packet(1, 0, -1, many.data(), nullptr, &pkt, &len), QZRPC_E_BADLEN);
    // A null list is refused when the count says there is an argument to read.
    EXPECT_EQ(qzrpc_build_packet(1, 0, 1, nullptr, nullptr, &pkt, &len), QZRPC_E_BADLEN);
    EXPECT_EQ(qzrpc_build_packet(1, 0, 2048, many.data(), nullptr, &pkt, &len), 0);

    struct Case {
        // Types 2, 4, 5 and 6 claim a length but have no value behind it, 7 and -1 are not types,
        // and the last two pairs have negative lengths.
        int type, datalen;
    } cases[] = {{2, 3}, {4, 1}, {5, 2}, {6, 1}, {7, 1}, {-1, 1}, {2, -1}, {4, -3}};
    for (auto c : cases) {
        // The zeroed record leaves the value pointer null. For type 3 that is allowed, as the test
        // of alignment shows, which is why it is missing from the cases.
        qzrpcdata d{};
        d.datatype = c.type;
        d.datalen = c.datalen;
        EXPECT_EQ(qzrpc_build_packet(1, 0, 1, &d, nullptr, &pkt, &len), QZRPC_E_BADARG)
            << c.type << " " << c.datalen;
    }
}

TEST_F(ZelrpcCodec, LargeValueGrowsTheWriteBuffer) {
    std::string big(100000, 'x');
    Bytes p = build(1, {zi(1), zs(big), zi(2)});
    // The buffer must have grown to hold the whole packet. Reading back the integers on both sides
    // of the large string shows that growing kept what was already packed.
    EXPECT_GE(qzrpc_writebufsiz, (int)p.size());
    Bytes area(p.begin() + 24, p.end());
    std::vector<qzrpcdata> out;
    ASSERT_EQ(unpack(1, area, out, 3), 0);
    EXPECT_EQ(out[1].arg.qz_str.len, 100000);
    EXPECT_EQ(out[2].arg.qz_int, 2);
}

// Data area by hand: descriptors given as (length, type) pairs, then raw value bytes.
Bytes area_of(std::vector<std::pair<int32_t, int32_t>> descs, Bytes values) {
    Bytes a;
    // Each descriptor becomes two words, high byte first, so the area fits transport 1. The pair
    // (4, 3) gives 00 00 00 04 00 00 00 03.
    for (auto [l, t] : descs)
        for (uint32_t w : {(uint32_t)l, (uint32_t)t})
            for (int s = 24; s >= 0; s -= 8) a.push_back((unsigned char)(w >> s));
    a.insert(a.end(), values.begin(), values.end());
    return a;
}

TEST_F(ZelrpcCodec, UnpackRefusesMalformedAreas) {
    struct Case {
        const char* what;
        Bytes area;
        // total is the number of descriptors in the area, count the number of records wanted, and
        // namelen the length of the name after the values. The huge array checks for overflow:
        // 0x40000001 elements of 4 bytes make 0x100000004, which cut to 32 bits is 4 and would
        // seem to fit the 4 value bytes there.
        int total, count, namelen, want;
    } cases[] = {
        {"value ends exactly at the end", area_of({{3, 3}}, {'a', 'b', 'c'}), 1, 1, 0, 0},
        {"value one byte past the end", area_of({{4, 3}}, {'a', 'b', 'c'}), 1, 1, 0, QZRPC_E_BADLEN},
        {"integer cut short", area_of({{1, 0}}, {0, 0, 1}), 1, 1, 0, QZRPC_E_BADLEN},
        {"descriptors past the end", area_of({{1, 0}}, {}), 2, 1, 0, QZRPC_E_BADLEN},
        {"name past the end", area_of({{1, 0}}, {0, 0, 0, 1}), 1, 1, 5, QZRPC_E_BADLEN},
        {"negative length", area_of({{-1, 3}}, {0, 0, 0, 0}), 1, 1, 0, QZRPC_E_BADLEN},
        {"huge array length", area_of({{0x40000001, 4}}, {0, 0, 0, 0}), 1, 1, 0, QZRPC_E_BADLEN},
        {"unknown type", area_of({{1, 7}}, {0, 0, 0, 0}), 1, 1, 0, QZRPC_E_BADARG},
        {"negative type", area_of({{1, -5}}, {0, 0, 0, 0}), 1, 1, 0, QZRPC_E_BADARG},
        {"string without its NUL", area_of({{3, 2}}, {'a', 'b', 'c', 'd'}), 1, 1, 0, QZRPC_E_BADARG},
        {"int64 text without its NUL", area_of({{1, 6}}, {'7', '7'}), 1, 1, 0, QZRPC_E_BADARG},
        {"string with its NUL", area_of({{3, 2}}, {'a', 'b', 'c', 0}), 1, 1, 0, 0},
        {"more records than descriptors", area_of({{1, 0}}, {0, 0, 0, 1}), 1, 2, 0, QZRPC_E_BADLEN},
        {"total above 2048", area_of({{1, 0}}, {0, 0, 0, 1}), 2049, 1, 0, QZRPC_E_BADLEN},
        {"negative total", area_of({{1, 0}}, {0, 0, 0, 1}), -1, 0, 0, QZRPC_E_BADLEN},
    };
    for (auto& c : cases) {
        // Two spare records beyond the count: one for a name, and one so the vector is larger than
        // what a good call fills.
        std::vector<qzrpcdata> out(c.count + 2);
        int total = c.total;
        EXPECT_EQ(qzrpc_unpack_args(1, (char*)c.area.data(), (int)c.area.size(), &total, c.count,
                                    c.namelen, out.data()),
                  c.want)
            << c.what;
    }
    int total = 0;
    qzrpcdata one{};
    // A null area is refused even though no records are wanted, and so is an area of length 0
    // below.
    EXPECT_EQ(qzrpc_unpack_args(1, nullptr, 4, &total, 0, 0, &one), QZRPC_E_BADLEN);
    char b[4] = {};
    EXPECT_EQ(qzrpc_unpack_args(1, b, 0, &total, 0, 0, &one), QZRPC_E_BADLEN);
}

TEST_F(ZelrpcCodec, FailedUnpackKeepsEarlierRecordsAndClearsTheFailingOne) {
    // The first record is good; the second has type 9, which does not exist, so the call fails
    // after one record has been stored.
    Bytes a = area_of({{1, 0}, {1, 9}}, {0, 0, 0, 42, 1, 2, 3, 4});
    std::vector<qzrpcdata> out(3);
    // Old contents stand in the second record to show what a failure does to it: type and length
    // stay, but the text pointer is cleared, so a caller that looks at the record anyway does not
    // follow an old pointer.
    out[1].datatype = 3;
    out[1].datalen = 77;
    out[1].arg.qz_str.len = 5;
    out[1].arg.qz_str.text = (char*)"junk!";
    int total = 2;
    EXPECT_EQ(qzrpc_unpack_args(1, (char*)a.data(), (int)a.size(), &total, 2, 0, out.data()),
              QZRPC_E_BADARG);
    EXPECT_EQ(out[0].arg.qz_int, 42);
    EXPECT_EQ(out[1].datatype, 3);
    EXPECT_EQ(out[1].datalen, 77);
    EXPECT_EQ(out[1].arg.qz_str.text, nullptr);
}

TEST_F(ZelrpcCodec, UnpackSkipsDescriptorsBeyondTheCount) {
    // Three descriptors, two records wanted; the name follows all three descriptors.
    Bytes p = build(1, {zi(1), zi(2), zi(3)}, "NM");
    Bytes area(p.begin() + 24, p.end());
    std::vector<qzrpcdata> out(4);
    int total = 3;
    // The values are found behind all three descriptors, so the third must be counted even though
    // its record is not stored. The name goes right after the records wanted, to out[2], while
    // total still counts three arguments and the name.
    ASSERT_EQ(qzrpc_unpack_args(1, (char*)area.data(), (int)area.size(), &total, 2, 2, out.data()), 0);
    EXPECT_EQ(out[1].arg.qz_int, 2);
    EXPECT_EQ(out[2].datatype, 6);
    EXPECT_EQ(std::string(out[2].arg.qz_str.text, 2), "NM");
    EXPECT_EQ(total, 4);
}

TEST_F(ZelrpcCodec, ScrambledPacketsRoundTrip) {
    EXPECT_EQ(qzrpc_set_encryption_state(1), -1);  // needs version 2
    // The version has to be raised first, as the refusal above shows; after that the state can be
    // switched on.
    ASSERT_EQ(qzrpc_set_current_version(2), 0);
    ASSERT_EQ(qzrpc_set_encryption_type(1), 0);
    ASSERT_EQ(qzrpc_set_encryption_state(1), 0);
    Bytes plain_ref;
    {
        // The variable is changed directly to get the same packet in plain form for comparison,
        // without going through the setter.
        qzrpc_encryption_state = 0;
        plain_ref = build(1, {zi(99), zs("secret text")});
        qzrpc_encryption_state = 1;
    }
    Bytes p = build(1, {zi(99), zs("secret text")});
    // Byte 1 of the header is the version and byte 14 the type of scrambling. The header itself
    // stays readable, since the receiver needs byte 14 to know how to undo the rest.
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[14], 1);
    Bytes area(p.begin() + 24, p.end());
    Bytes plain(plain_ref.begin() + 24, plain_ref.end());
    EXPECT_NE(area, plain);
    // Type 1 changes each data byte by XOR with 2, so 0x00 becomes 0x02, and the length stays the
    // same.
    for (size_t i = 0; i < area.size(); i++) EXPECT_EQ(area[i] ^ 2, plain[i]);
    char* out;
    int outlen;
    // Works in place: the unpack below reads area itself and finds plain values there.
    ASSERT_EQ(qzrpc_decrypt(p[14], (char*)area.data(), (int)area.size(), &out, &outlen), 0);
    EXPECT_EQ(outlen, (int)area.size());
    std::vector<qzrpcdata> recs;
    ASSERT_EQ(unpack(1, area, recs, 2), 0);
    EXPECT_EQ(recs[0].arg.qz_int, 99);
    EXPECT_EQ(std::string(recs[1].arg.qz_str.text, recs[1].arg.qz_str.len), "secret text");

    // State 2 echoes the type of the last message read.
    qzrpc_encryption_state = 2;
    qzrpc_encryption_type_last = 0;
    EXPECT_EQ(build(1, {zi(1)})[14], 0);
    qzrpc_encryption_type_last = 1;
    EXPECT_EQ(build(1, {zi(1)})[14], 1);
    // Type 5 is not known. In state 2 it would be the type to answer with, so the build fails with
    // QZRPC_E_SCRAMBLE instead of sending the data in plain form.
    qzrpc_encryption_type_last = 5;
    char* pkt;
    int len;
    qzrpcdata one = zi(1);
    EXPECT_EQ(qzrpc_build_packet(1, 0, 1, &one, nullptr, &pkt, &len), QZRPC_E_SCRAMBLE);
    EXPECT_EQ(qzrpc_encrypt(3, (char*)area.data(), 4, &out, &outlen), -1);
}

TEST_F(ZelrpcCodec, CompressedPacketsRoundTrip) {
    std::string text;
    // The text repeats after 37 items, so it is certain to shrink.
    for (int i = 0; i < 2000; i++) text += "item " + std::to_string(i % 37) + "\xFE";
    qzrpcdata args[2] = {zi(12), zs(text)};
    char* pkt;
    int len;
    // The last two arguments switch compression on and set the threshold in bytes.
    ASSERT_EQ(qzrpc_build_packet_compress(1, 0, 2, args, nullptr, &pkt, &len, 1, 1024), 0);
    Bytes p(pkt, pkt + len);
    EXPECT_EQ(p[13], 1);
    EXPECT_LT(qzrpc_snd_data_size, qzrpc_real_data_size);
    // The length word gives the bytes sent, the compressed size. qzrpc_real_data_size keeps the
    // size before compression, which the decompressed length must match below.
    EXPECT_EQ((int)be32(p.data() + 4), qzrpc_snd_data_size);
    char* out;
    int outlen;
    ASSERT_EQ(qzrpc_decompress((char*)p.data() + 24, len - 24, &out, &outlen), 0);
    // The result lies in the library's read buffer, so it is not the caller's to free, and later
    // use of that buffer can overwrite it.
    EXPECT_EQ(out, qzrpc_read_buff.data);
    EXPECT_EQ(outlen, qzrpc_real_data_size);
    qzrpcdata recs[3];
    int total = 2;
    ASSERT_EQ(qzrpc_unpack_args(1, out, outlen, &total, 2, 0, recs), 0);
    EXPECT_EQ(recs[0].arg.qz_int, 12);
    EXPECT_EQ(std::string(recs[1].arg.qz_str.text, recs[1].arg.qz_str.len), text);

    // Below the threshold, and data that do not shrink, go out uncompressed.
    qzrpcdata small = zi(5);
    ASSERT_EQ(qzrpc_build_packet_compress(1, 0, 1, &small, nullptr, &pkt, &len, 1, 1024), 0);
    EXPECT_EQ(pkt[13], 0);
    std::string noise(3000, 0);
    uint32_t x = 12345;
    // A simple number generator with a fixed start: the bytes look random, so they do not
    // compress, yet they are the same on each run.
    for (auto& c : noise) c = (char)((x = x * 1103515245 + 12345) >> 16);
    qzrpcdata rnd = zs(noise);
    ASSERT_EQ(qzrpc_build_packet_compress(1, 0, 1, &rnd, nullptr, &pkt, &len, 1, 1024), 0);
    EXPECT_EQ(pkt[13], 0);
    // Header, one descriptor and the 3000 bytes as they are. The size is above the threshold, so
    // it is the lack of gain that keeps the packet uncompressed.
    EXPECT_EQ(len, 24 + 8 + 3000);
}

TEST_F(ZelrpcCodec, DecompressionRefusesGarbageAndOversizedResults) {
    char* out;
    int outlen;
    Bytes junk(64, 0xF0);
    EXPECT_EQ(qzrpc_decompress((char*)junk.data(), (int)junk.size(), &out, &outlen), -1);

    std::string text(200000, 'z');
    qzrpcdata a = zs(text);
    char* pkt;
    int len;
    ASSERT_EQ(qzrpc_build_packet_compress(1, 0, 1, &a, nullptr, &pkt, &len, 1, 1024), 0);
    ASSERT_EQ(pkt[13], 1);
    // Copied out of the write buffer, as the same packet is decompressed twice.
    Bytes p(pkt, pkt + len);
    // The compressed packet is small, but its contents take 200008 bytes. The limit must therefore
    // apply to the decompressed size, or a short message could make the buffer grow without bound.
    qzrpc_max_message_size = 100000;
    EXPECT_EQ(qzrpc_decompress((char*)p.data() + 24, len - 24, &out, &outlen), -1);
    // With the limit back at its default the same bytes decompress, so the refusal came from the
    // limit and not from the data.
    qzrpc_max_message_size = QZRPC_DEFAULT_MAX_MESSAGE;
    ASSERT_EQ(qzrpc_decompress((char*)p.data() + 24, len - 24, &out, &outlen), 0);
    EXPECT_EQ(outlen, 8 + 200000);
}

TEST_F(ZelrpcCodec, VersionAndScramblingSetters) {
    EXPECT_EQ(qzrpc_set_current_version(3), -1);
    // A refused version leaves both the version and the promotion flag as they were.
    EXPECT_EQ(qzrpc_get_current_version(), 1);
    EXPECT_EQ(qzrpc_version_promotion, 1);
    EXPECT_EQ(qzrpc_set_current_version(2), 0);
    EXPECT_EQ(qzrpc_get_current_version(), 2);
    // Choosing a version explicitly switches promotion off.
    EXPECT_EQ(qzrpc_version_promotion, 0);
    EXPECT_EQ(qzrpc_set_encryption_type(2), -1);
    EXPECT_EQ(qzrpc_set_encryption_state(3), -1);
    EXPECT_EQ(qzrpc_get_encryption_state(), 0);
}

TEST_F(ZelrpcCodec, BuffersShrinkAfterMoreThanAHundredUses) {
    ASSERT_EQ(qzrpc_init(), 0);  // a second call changes nothing
    ASSERT_NE(qzrpc_incr_write_size(50000), nullptr);
    // The data pointer lies 24 bytes into the block, leaving room for the header directly in
    // front, so header and data form one run of bytes.
    EXPECT_EQ(qzrpc_write_buff.data, (char*)qzrpc_write_buff.hdr + 24);
    // The buffer survives 101 small uses in a row and shrinks on the next one, which also sets the
    // count back to 0. This keeps one large message from holding memory for good, while a run of
    // large ones does not reallocate each time.
    for (int i = 1; i <= 101; i++) {
        qzrpc_reset_writesize(100);
        EXPECT_EQ(qzrpc_writebufsiz, 50000) << i;
    }
    qzrpc_reset_writesize(100);  // the 102nd
    EXPECT_EQ(qzrpc_writebufsiz, QZRPC_INITIAL_BUFSIZE);
    EXPECT_EQ(qzrpc_write_usecount, 0);
    qzrpc_reset_writesize(100);
    EXPECT_EQ(qzrpc_write_usecount, 0);  // small buffers are left alone

    ASSERT_NE(qzrpc_incr_read_size(20000), nullptr);
    for (int i = 0; i < 102; i++) qzrpc_reset_readsize(12000);
    // The read buffer goes down to the 12000 asked for, not to the initial size, as the write
    // buffer did for a request of 100.
    EXPECT_EQ(qzrpc_readbufsiz, 12000);
}

TEST(ZelrpcConvertDouble, Layouts) {
    double v = 1.0;
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    // Layout 1 is the host's form and 0 is high byte first. The test takes the host to be
    // little-endian: 1.0 starts with 00 in memory and with 3F F0 after the call.
    ASSERT_EQ(ConvertDouble(b, 1, 0), 0);
    EXPECT_EQ(b[0], 0x3F);
    EXPECT_EQ(b[1], 0xF0);
    // 0x10 is accepted as a source for the bytes just made, and 2 is the form with the two bytes
    // of each 16-bit word swapped, so 3F F0 becomes F0 3F.
    ASSERT_EQ(ConvertDouble(b, 0x10, 2), 0);
    EXPECT_EQ(b[0], 0xF0);
    EXPECT_EQ(b[1], 0x3F);
    ASSERT_EQ(ConvertDouble(b, 2, 1), 0);
    double back;
    std::memcpy(&back, b, 8);
    EXPECT_EQ(back, 1.0);
    // Equal source and target succeed.
    EXPECT_EQ(ConvertDouble(b, 1, 1), 0);

    // errno is cleared before each failing call, because a successful call need not reset it and
    // an old value could pass the check.
    errno = 0;
    EXPECT_EQ(ConvertDouble(b, 3, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ConvertDouble(b, 1, 4), -1);
    EXPECT_EQ(errno, EINVAL);

    for (double d : {1.0, -2.5, 3.141592653589793, 1e-20, 0.0}) {
        std::memcpy(b, &d, 8);
        ASSERT_EQ(ConvertDouble(b, 1, 8), 0) << d;
        errno = 0;
        // A return of -1 does not mean the bytes are unusable here: coming from VAX the value is
        // converted in place and errno is EDOM. A caller must look at errno to tell this from
        // EINVAL, where the layout was refused.
        EXPECT_EQ(ConvertDouble(b, 8, 1), -1);  // out of VAX: result stored, reported
        EXPECT_EQ(errno, EDOM);
        std::memcpy(&back, b, 8);
        // The comparison can be exact because VAX D has 55 fraction bits against 52 in an IEEE
        // double, so values within its range lose nothing.
        EXPECT_EQ(back, d);
    }
    // VAX D 1.0: exponent 129, fraction 0 -> first word 0x4080 stored low byte first.
    v = 1.0;
    std::memcpy(b, &v, 8);
    ASSERT_EQ(ConvertDouble(b, 1, 8), 0);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x40);
    // VAX D has an 8-bit exponent and ends near 1.7e38, so 1e300 does not fit, and it has no form
    // for infinity.
    for (double d : {1e300, std::numeric_limits<double>::infinity()}) {
        std::memcpy(b, &d, 8);
        errno = 0;
        EXPECT_EQ(ConvertDouble(b, 1, 8), -1);
        EXPECT_EQ(errno, ERANGE);
    }
}

TEST(ZelrpcNoInit, BuildWithoutBuffersFails) {
    // Runs in its own process only when filtered; with a shared process the buffers may exist.
    if (qzrpc_write_buff.hdr) GTEST_SKIP() << "buffers already allocated in this process";
    qzrpcdata d = zi(1);
    char* pkt;
    int len;
    EXPECT_EQ(qzrpc_build_packet(1, 0, 1, &d, nullptr, &pkt, &len), QZRPC_E_NOBUFFERS);
}

}  // namespace
