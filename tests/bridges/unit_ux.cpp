// The driver table and the host-directory driver against files of a private folder: opening,
// items read and written in pieces (line, tab, escape, raw and binary forms), listing, deleting,
// header records, and the refusals that keep ids and item data from reaching outside the folder.
#include "bridges_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Built by count because a literal of NULs would end at the first one. A text read starts with
// these eight bytes, then the id and a \xFE, so the expected data below is Z8 + id + mark + lines.
const Bytes Z8(8, '\0');

// Sends the folder name closed by \xFF, with any options set off by \xFD: "/t" with "b" goes out
// as "/t\xFDb\xFF". The call itself must answer 0 even when the folder is refused; the outcome is
// in the status, either the new handle or a refusal code, which callers tell apart by the top bit.
uint32_t open_dir(const std::string& dir, const Bytes& opts = "", int32_t option = 1) {
    Bytes name = dir + (opts.empty() ? Bytes("\xFF") : "\xFD" + opts + "\xFF");
    rp_request rq = make_request(rq::OPEN, name, option);
    // A top-level open has only the driver's slot in its handle and no file number. Opening a file
    // inside a file passes the parent's own handle instead.
    uint32_t h = RP_SLOT_UX << rph::DRIVER_SHIFT;
    EXPECT_EQ(rp_driverux(h, &rq, nullptr, 0), 0u);
    return rq.status;
}

void close_file(uint32_t h) {
    rp_request rq = make_request(rq::CLOSE, "");
    rp_driverux(h, &rq, nullptr, 0);
}

TEST(DriverTable, EmptySlotsAnswerNoDriver) {
    EXPECT_EQ(rp_drivertbl.count, 16);
    // Slots count from one and the array from zero, so slot 3 is entry[2] and slot 16 the last of
    // the 16 entries.
    for (int slot : {3, 4, 6, 7, 16}) {
        rp_request rq = make_request(rq::READ, "x\xFF");
        EXPECT_EQ(rp_drivertbl.entry[slot - 1](0, &rq, nullptr, 0), rs::NO_DRIVER) << slot;
        EXPECT_EQ(rq.status, rs::NO_DRIVER);
    }
    EXPECT_EQ(rp_drivertbl.entry[RP_SLOT_UX - 1], &rp_driverux);
}

TEST(HostDir, CodesWithoutAHandlerAndCapabilities) {
    // This test opens nothing first, yet the expected answer is UNSUPPORTED and not BAD_FILE: the
    // code is refused whatever the handle. The refusal must appear both as the return value and in
    // the status.
    for (int code : {19, 21, 132, 134, 254, 3}) {
        rp_request rq = make_request(code, "x\xFF");
        EXPECT_EQ(rp_driverux(0x10001, &rq, nullptr, 0), rs::UNSUPPORTED) << code;
        EXPECT_EQ(rq.status, rs::UNSUPPORTED);
    }
    rp_request rq = make_request(rq::CAPS, "");
    EXPECT_EQ(rp_driverux(0, &rq, nullptr, 0), rs::UX_CAPS);
}

TEST(HostDir, OpenOutcomes) {
    TempDir t;
    uint32_t h = open_dir(t.path);
    EXPECT_EQ(h & rph::DRIVER, static_cast<uint32_t>(RP_SLOT_UX) << rph::DRIVER_SHIFT);
    // File number 0 belongs to the empty dictionary tested next, so a real folder must get 1 or
    // more.
    EXPECT_GE(h & rph::FILE, 1u);
    // The dictionary of a folder without ".DICT" is the empty file number 0.
    EXPECT_EQ(open_dir(t.path, "", 0), static_cast<uint32_t>(RP_SLOT_UX) << rph::DRIVER_SHIFT);
    spit(t.path + "/plain", "x");
    EXPECT_EQ(open_dir(t.path + "/plain"), rs::NOT_FOUND);
    EXPECT_EQ(open_dir(t.path + "/none"), rs::NOT_FOUND);
    // Missing folders are made on request, private to owner and group.
    uint32_t c = open_dir(t.path + "/a/b", "", 1 | 4);
    ASSERT_FALSE(c & 0x80000000u);
    struct stat st;
    ASSERT_EQ(stat((t.path + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // Unlike a missing folder, which answers 0 and leaves its code in the status, a name of length
    // zero and an unknown option are refused through the return value.
    rp_request rq = make_request(rq::OPEN, "", 1);
    rq.namelen = 0;
    EXPECT_EQ(rp_driverux(0, &rq, nullptr, 0), rs::BAD_FILE);
    rq = make_request(rq::OPEN, t.path + "\xFF", 2);
    EXPECT_EQ(rp_driverux(0, &rq, nullptr, 0), rs::UNSUPPORTED);
    close_file(h);
    close_file(c);
}

struct LineCase {
    const char* opts;
    Bytes file;
    Bytes item;   // after the eight zeros, the id and its mark
};

TEST(HostDir, TextItemsReadAndWriteBack) {
    // Without options the final newline gives one closing mark; "a" adds another. A \xFE inside a
    // line would read as a line end, so it becomes \x10^, and a real \x10 is doubled to stay
    // distinct from that escape. With "t" the tab after one character reads as three spaces, and
    // with "d" the \r is dropped; both come back when the item is written.
    const LineCase cases[] = {
        {"", "one\ntwo\n", "one\xFEtwo\xFE\xFF"},
        {"a", "one\ntwo\n", "one\xFEtwo\xFE\xFE\xFF"},
        {"", "x\xFEy\n", Bytes("x\x10^y\xFE\xFF")},
        {"", "p\x10q\n", Bytes("p\x10\x10q\xFE\xFF")},
        {"t", "a\tb\n", "a   b\xFE\xFF"},
        {"d", "l1\r\nl2\r\n", "l1\xFEl2\xFE\xFF"},
        {"", "no end", "no end\xFE\xFF"},
        {"", "", "\xFE\xFF"},
    };
    TempDir t;
    for (const LineCase& c : cases) {
        // The id part takes 8 + 5 = 13 bytes, so a piece of 16 ends three bytes into the lines, in
        // the tab case between the spaces made from one tab. 19 moves the cut, and 4096 takes the
        // item whole.
        for (int piece : {16, 19, 4096}) {
            SCOPED_TRACE(std::string(c.opts) + " piece " + std::to_string(piece));
            uint32_t h = open_dir(t.path, c.opts);
            spit(t.path + "/item", c.file);
            ReadOut r = read_item(rp_driverux, h, "item", piece);
            EXPECT_EQ(r.data, Z8 + "item\xFE" + c.item);
            EXPECT_EQ(r.length, static_cast<int32_t>(r.data.size()));
            // These two files have no final newline, but their items end in a mark as if they had,
            // so a write cannot be expected to give the same file back.
            if (c.file != "no end" && c.file != "") {
                // Starts at a value that is not success, so the 0 expected below proves that the
                // write set it.
                uint32_t st = 9;
                write_item(rp_driverux, h, "back", "\xFE" + c.item, piece, &st);
                EXPECT_EQ(st, 0u);
                EXPECT_EQ(slurp(t.path + "/back"), c.file);
            }
            close_file(h);
        }
    }
}

TEST(HostDir, RawAndBinaryTransfers) {
    TempDir t;
    // The length is given because the first byte is a NUL, which would otherwise leave the string
    // empty.
    Bytes bytes("\x00\x01\xFF\xFE\n\x10z", 7);
    spit(t.path + "/bin", bytes);
    uint32_t b = open_dir(t.path, "b");
    ReadOut r = read_item(rp_driverux, b, "bin", 4);
    // A binary read returns the file's bytes alone: no zeros, id or closing mark, and nothing
    // escaped. The 7 bytes arrive as 4 and 3.
    EXPECT_EQ(r.data, bytes);
    EXPECT_EQ(r.status, rs::MORE);
    uint32_t st = 9;
    rp_request rq = make_request(rq::UPDATE, "copy\xFE");
    rq.w32 = 2;   // written without mark stripping
    // Counts the closing \xFF as well, 7 + 1 = 8, though that byte must not reach the file.
    rq.length = static_cast<int32_t>(bytes.size()) + 1;
    Bytes data = bytes + "\xFF";
    rp_driverux(b, &rq, (unsigned char*)data.data(), static_cast<int32_t>(data.size()));
    st = rq.status;
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(slurp(t.path + "/copy"), bytes);
    uint32_t raw = open_dir(t.path, "r");
    // The literal is split because "\xFFb" would be taken as one hex escape. A raw read shows the
    // file's \xFF as "_", which leaves the closing \xFF the only one. The id part is 12 bytes, so
    // the 13-byte piece ends just before the replaced byte.
    spit(t.path + "/raw", "a\xFF" "b\n");
    EXPECT_EQ(read_item(rp_driverux, raw, "raw", 13).data, Z8 + "raw\xFE" "a_b\xFE\xFF");
    close_file(b);
    close_file(raw);
}

TEST(HostDir, IdsWithMarksAndHighBytesRoundTrip) {
    TempDir t;
    uint32_t h = open_dir(t.path);
    // The ids hold a two-byte UTF-8 letter, marks other than \xFE, lone high bytes that are not
    // valid UTF-8, and a space. Each must be the host file's name byte for byte, which the slurp
    // below checks.
    const Bytes ids[] = {"caf\xC3\xA9", "a\xFC" "b\xFB" "c", "\xE9t\xE9", "x y"};
    for (const Bytes& id : ids) {
        uint32_t st = 9;
        write_item(rp_driverux, h, id, "\xFEv1\xFEv2\xFE\xFF", 512, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(slurp(t.path + "/" + id), "v1\nv2\n");
        EXPECT_EQ(read_item(rp_driverux, h, id).data, Z8 + id + "\xFE" "v1\xFEv2\xFE\xFF");
    }
    rp_request rq = make_request(rq::SELECT, "");
    unsigned char buf[1024];
    uint32_t n = rp_driverux(h, &rq, buf, sizeof buf);
    EXPECT_EQ(rq.status, rs::MORE);
    // The list starts at the second byte of the buffer, and the returned count leaves the first
    // one out.
    Bytes list((char*)buf + 1, n);
    for (const Bytes& id : ids) EXPECT_NE(list.find(id + "\xFE"), Bytes::npos);
    EXPECT_EQ(list.back(), '\xFF');
    // Option 1 asks for the next part of the list. As the first call gave all of it, this one
    // returns 0 bytes and END_OF_LIST.
    rq.option = 1;
    EXPECT_EQ(rp_driverux(h, &rq, buf, sizeof buf), 0u);
    EXPECT_EQ(rq.status, rs::END_OF_LIST);
    for (const Bytes& id : ids) {
        // An UPDATE with option 1 deletes the item and needs no data. For an id that is not there
        // it reports NOT_FOUND, as checked after the loop.
        rp_request d = make_request(rq::UPDATE, id + "\xFE", 1);
        rp_driverux(h, &d, buf, 0);
        EXPECT_EQ(d.status, 0u);
        EXPECT_EQ(slurp(t.path + "/" + id), "<missing>");
    }
    rp_request d = make_request(rq::UPDATE, "gone\xFE", 1);
    rp_driverux(h, &d, buf, 0);
    EXPECT_EQ(d.status, rs::NOT_FOUND);
    rq = make_request(rq::SELECT, "");
    EXPECT_EQ(rp_driverux(h, &rq, buf, sizeof buf), 0u);
    EXPECT_EQ(rq.status, rs::END_OF_LIST);
    close_file(h);
}

TEST(HostDir, IdsThatLeaveTheFolderOrOverrunAreRefused) {
    TempDir t;
    mkdir((t.path + "/f").c_str(), 0700);
    // The file is one level below the temporary folder, so "../escape" would land where the test
    // can look for it.
    uint32_t h = open_dir(t.path + "/f");
    // 100 bytes is one too many, as the 99-byte id further down is accepted. The last id is built
    // with its length to keep the NUL; as a C path it would be cut to "a".
    const Bytes bad[] = {"../escape", "..", ".", "a/b", Bytes(100, 'k'), Bytes("a\0b", 3)};
    for (const Bytes& id : bad) {
        uint32_t st = 0;
        EXPECT_EQ(write_item(rp_driverux, h, id, "\xFEx\xFE\xFF", 512, &st), rs::BAD_FILE);
        ReadOut r = read_item(rp_driverux, h, id);
        EXPECT_EQ(r.result, rs::BAD_FILE);
    }
    EXPECT_EQ(slurp(t.path + "/escape"), "<missing>");
    uint32_t st = 9;
    write_item(rp_driverux, h, Bytes(99, 'k'), "\xFEok\xFE\xFF", 512, &st);
    EXPECT_EQ(st, 0u);
    close_file(h);
}

// Items that are no regular file of the folder itself: a symbolic link (to a file outside, or to one
// inside), a FIFO without a writer or reader (which would block an open for ever) and a socket-like
// directory entry. Each is refused at once on read, header read and write, and select lists none.
TEST(HostDir, LinksFifosAndOtherNonRegularItemsAreRefusedAtOnce) {
    TempDir t;
    const std::string f = t.path + "/f";
    mkdir(f.c_str(), 0700);
    spit(t.path + "/outside", "secret\n");
    spit(f + "/ok", "fine\n");
    ASSERT_EQ(symlink("../outside", (f + "/link").c_str()), 0);
    ASSERT_EQ(symlink("ok", (f + "/inner").c_str()), 0);
    ASSERT_EQ(mkfifo((f + "/pipe").c_str(), 0600), 0);
    mkdir((f + "/sub").c_str(), 0700);
    uint32_t h = open_dir(f);
    for (const char* id : {"link", "inner", "pipe", "sub"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(read_item(rp_driverux, h, id).result, rs::NOT_FOUND);
        EXPECT_EQ(read_item(rp_driverux, h, id, 512, 1).result, rs::NOT_FOUND);
        uint32_t st = 0;
        // A write may be refused with any code but not with success. The two files compared after
        // the loop show that no link was followed: writing through "inner" would have changed
        // "ok".
        write_item(rp_driverux, h, id, "\xFEnew\xFE\xFF", 512, &st);
        EXPECT_NE(st, 0u);
    }
    EXPECT_EQ(slurp(t.path + "/outside"), "secret\n");
    EXPECT_EQ(slurp(f + "/ok"), "fine\n");
    EXPECT_EQ(read_item(rp_driverux, h, "ok").data, Z8 + "ok\xFE" "fine\xFE\xFF");
    rp_request rq = make_request(rq::SELECT, "");
    unsigned char buf[1024];
    uint32_t n = rp_driverux(h, &rq, buf, sizeof buf);
    EXPECT_EQ(Bytes((char*)buf + 1, n), "ok\xFE\xFF");
    close_file(h);
}

// A file inside a file is the hidden directory ".name": never the folder itself, its parent or a
// link planted at that name.
TEST(HostDir, SubFilesStayInsideTheirFolder) {
    TempDir t;
    const std::string f = t.path + "/f";
    mkdir(f.c_str(), 0700);
    mkdir((t.path + "/elsewhere").c_str(), 0700);
    ASSERT_EQ(symlink("../elsewhere", (f + "/.planted").c_str()), 0);
    uint32_t h = open_dir(f);
    // With the dot put in front, "" would name "." (the folder itself), "." would name ".." (its
    // parent) and "planted" the link made above.
    const Bytes bad[] = {".", "..", "", "a/b", "planted"};
    for (const Bytes& name : bad) {
        // The creating option is set, so a refusal cannot come merely from the directory not being
        // there yet.
        rp_request rq = make_request(rq::OPEN, name + "\xFF", 1 | 4);
        rp_driverux(h, &rq, nullptr, 0);
        EXPECT_TRUE(rq.status & 0x80000000u) << name << " " << std::hex << rq.status;
    }
    rp_request rq = make_request(rq::OPEN, Bytes("inner\xFF"), 1 | 4);
    rp_driverux(h, &rq, nullptr, 0);
    ASSERT_FALSE(rq.status & 0x80000000u) << std::hex << rq.status;
    struct stat st;
    // lstat does not follow links, so the entry itself must be a directory.
    EXPECT_EQ(lstat((f + "/.inner").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    close_file(rq.status);
    close_file(h);
}

// A file's dictionary is its own ".DICT" directory: a link planted at that name is refused, on open
// and on the open that would create it, and nothing outside is read, listed, written or deleted.
TEST(HostDir, ADictionaryLinkIsRefused) {
    TempDir t;
    const std::string f = t.path + "/f", out = t.path + "/elsewhere";
    mkdir(f.c_str(), 0700);
    mkdir(out.c_str(), 0700);
    spit(out + "/secret", "secret\n");
    ASSERT_EQ(symlink("../elsewhere", (f + "/.DICT").c_str()), 0);
    for (int32_t option : {0, 4}) {
        const uint32_t d = open_dir(f, "", option);
        EXPECT_EQ(d, rs::DENIED) << option << " " << std::hex << d;
        // Reached only when the expectation above has failed, which does not end the test; it then
        // shows whether items can be read or written through the link.
        if (!(d & 0x80000000u)) {
            EXPECT_EQ(read_item(rp_driverux, d, "secret").result, rs::NOT_FOUND);
            uint32_t st = 0;
            write_item(rp_driverux, d, "planted", "\xFEx\xFE\xFF", 512, &st);
            close_file(d);
        }
    }
    EXPECT_EQ(slurp(out + "/secret"), "secret\n");
    struct stat st;
    EXPECT_NE(lstat((out + "/planted").c_str(), &st), 0);
    // The data section is still the folder's own, and a real ".DICT" is the dictionary.
    const uint32_t h = open_dir(f);
    EXPECT_FALSE(h & 0x80000000u);
    close_file(h);
    ASSERT_EQ(unlink((f + "/.DICT").c_str()), 0);
    mkdir((f + "/.DICT").c_str(), 0700);
    spit(f + "/.DICT/NAME", "A\n1\n");
    const uint32_t d = open_dir(f, "", 0);
    ASSERT_FALSE(d & 0x80000000u) << std::hex << d;
    // The literals are split because "A" and "1" are hex digits and would be drawn into the \xFE
    // escape.
    EXPECT_EQ(read_item(rp_driverux, d, "NAME").data, Z8 + "NAME\xFE" "A\xFE" "1\xFE\xFF");
    close_file(d);
}

TEST(HostDir, CreatedFilesAndHeaderRecordsStayPrivate) {
    TempDir t;
    uint32_t h = open_dir(t.path);
    // A header record asking for owner 0, set-uid and mode 0777: only the permission bits apply.
    uint32_t st = 9;
    write_item(rp_driverux, h, "s", "\xFEx\xFE\xFF", 512, &st, "\x81" "0\xFE\xFE" "5F5E1000\xFE" "89FF\xFE" "0\xFF");
    EXPECT_EQ(st, 0u);
    struct stat s;
    ASSERT_EQ(stat((t.path + "/s").c_str(), &s), 0);
    // 0x89FF is octal 104777: a regular file, set-uid, 0777. The mask 07777 keeps the set-uid bit
    // in view, so a file left at 04777 would fail here.
    EXPECT_EQ(s.st_mode & 07777, 0777u & 0777);
    EXPECT_EQ(s.st_uid, getuid());
    write_item(rp_driverux, h, "p", "\xFEx\xFE\xFF", 512, &st);
    ASSERT_EQ(stat((t.path + "/p").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0640u & ~0u & 0640u);
    // The header read: attributes 13 (octal permission) and 14 (listing form).
    ReadOut r = read_item(rp_driverux, h, "p", 512, 1);
    EXPECT_NE(r.data.find("\xFE" "0640\xFE-rw-r-----\xFE"), Bytes::npos) << r.data;
    EXPECT_EQ(r.data.back(), '\xFF');
    close_file(h);
}

TEST(HostDir, InterleavedTransfersKeepTheirOwnBuffers) {
    TempDir a, b;
    Bytes la, lb;
    // Each file comes to 16890 bytes, and its item to 8 + 2 + 16890 + 1 = 16901, so each transfer
    // needs 170 calls with the 100-byte buffer.
    for (int i = 0; i < 3000; i++) la += "a" + std::to_string(i) + "\n", lb += "b" + std::to_string(i) + "\n";
    spit(a.path + "/i", la);
    spit(b.path + "/i", lb);
    uint32_t ha = open_dir(a.path), hb = open_dir(b.path);
    rp_request ra = make_request(rq::READ, "i\xFF"), rb = make_request(rq::READ, "i\xFF");
    Bytes ga, gb;
    // Both transfers share this buffer, so each piece must be copied out before the other file's
    // call overwrites it. The requests are separate and are passed again unchanged until their
    // item ends.
    unsigned char buf[100];
    for (bool da = false, db = false; !da || !db;) {
        for (auto [rq, h, got, done] : {std::tuple{&ra, ha, &ga, &da}, std::tuple{&rb, hb, &gb, &db}}) {
            if (*done) continue;
            uint32_t r = rp_driverux(h, rq, buf, sizeof buf);
            if (r == 1) got->append((char*)buf, sizeof buf);
            else {
                // An answer of 1 means a full buffer with more to come; the last answer is the
                // item's whole length. After 169 full pieces that is 16901 - 16900 = 1 byte left
                // to take.
                got->append((char*)buf, r - got->size());
                *done = true;
            }
        }
    }
    auto item = [](Bytes lines) {
        for (char& c : lines)
            if (c == '\n') c = '\xFE';
        return Z8 + "i\xFE" + lines + "\xFF";
    };
    EXPECT_EQ(ga, item(la));
    EXPECT_EQ(gb, item(lb));
    close_file(ha);
    close_file(hb);
}

TEST(HostDir, ManyOpenFilesGrowTheTable) {
    TempDir t;
    std::vector<uint32_t> hs;
    for (int i = 0; i < 25; i++) {
        mkdir((t.path + "/d" + std::to_string(i)).c_str(), 0700);
        hs.push_back(open_dir(t.path + "/d" + std::to_string(i)));
    }
    // Writes start only once all 25 folders are open, and each gets its own number as content, so
    // a handle that led to another folder after the table grew would show up.
    for (int i = 0; i < 25; i++) {
        uint32_t st = 9;
        write_item(rp_driverux, hs[i], "k", "\xFE" + std::to_string(i) + "\xFE\xFF", 512, &st);
        EXPECT_EQ(slurp(t.path + "/d" + std::to_string(i) + "/k"), std::to_string(i) + "\n");
    }
    for (uint32_t h : hs) close_file(h);
    // A closed handle must not reach its former folder, even though the item "k" is still there.
    rp_request rq = make_request(rq::READ, "k\xFF");
    unsigned char buf[64];
    EXPECT_EQ(rp_driverux(hs[0], &rq, buf, sizeof buf), rs::BAD_FILE);
}

}  // namespace
