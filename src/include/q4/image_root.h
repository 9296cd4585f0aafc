// image_root: the record at the start of the system frame that tells the database image's routines
// where its own files live: the system dictionary (one item per account, a D-pointer to the account's
// master dictionary) and the users file (one item per user: password hash, accounts). Each file is
// named by the words of its file_ref (q4/file_ref.h), halves-swapped here as in every system frame.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct image_file {
    uint32_t mod;   // ws file_ref.mod: modulo and flags
    uint32_t base;  // ws file_ref.base
};

struct image_root {
    char magic[4];         // "Q4IM"
    uint16_t version;      // kImageVersion
    uint16_t lines;        // lines with a PCB (PCB of line n: pcb0 + n)
    uint32_t pcb0;         // ws FID of line 0's PCB
    uint32_t dbg_pcb0;     // ws FID of line 0's debugger PCB (line n: + n)
    uint32_t ctx0;         // ws first gate context frame (line n: + kCtxFrames * n)
    uint32_t space_fid;    // ws frame of the overflow space record
    image_file system;     // the system dictionary
    image_file users;      // the users file
    image_file files;      // the registry of the machine's files (image/store/registry.h); 0 none
    uint8_t pw_cost;       // cost of the users' password hashes (0: the hashing library's default)
    uint8_t reserved[15];
};
#pragma pack(pop)

static_assert(sizeof(image_file) == 8);
static_assert(sizeof(image_root) == 64);
Q4_AT(image_root, magic, 0x00); Q4_AT(image_root, lines, 0x06); Q4_AT(image_root, reserved, 0x31);
Q4_AT(image_root, version, 0x04); Q4_AT(image_root, pcb0, 0x08); Q4_AT(image_root, dbg_pcb0, 0x0C);
Q4_AT(image_root, ctx0, 0x10);    Q4_AT(image_root, space_fid, 0x14); Q4_AT(image_root, system, 0x18);
Q4_AT(image_root, users, 0x20);   Q4_AT(image_root, files, 0x28);     Q4_AT(image_root, pw_cost, 0x30);

namespace q4 {
constexpr char kImageMagic[4] = {'Q', '4', 'I', 'M'};
constexpr uint16_t kImageVersion = 1;
constexpr uint32_t kImageRootFid = 16;   // system frame of the image_root record
constexpr uint32_t kImageSpaceFid = 15;  // system frame of the overflow space record
constexpr int kCtxFrames = 2;            // gate context frames per line
}
