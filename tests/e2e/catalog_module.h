// Cataloged programs for the suites that run them through the slave: a module assembled by the
// build's vobjasm (Q4_VOBJASM) and cataloged in the account's master dictionary, either written there
// in catalog.h's form or, as a person does it, written in hexadecimal into the program file BP and
// cataloged from there by the command CATALOG.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "execute_stream.h"
#include "image/catalog.h"

namespace q4test {

inline std::vector<uint8_t> assemble(const booted_machine& m, const std::string& source) {
    const std::string src = m.dir + "sub.asm", out = m.dir + "sub.vobj";
    std::ofstream(src) << source;
    std::string log;
    if (m.run({Q4_VOBJASM, "-o", out, src}, &log) != 0) {
        ADD_FAILURE() << "vobjasm: " << log;
        return {};
    }
    std::ifstream f(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Catalogs the module under name in the account's master dictionary.
inline bool catalog_module(client& c, const std::string& name, const std::vector<uint8_t>& module) {
    std::string text(catalog::item_size(module.size()), '\0');
    text.resize(catalog::encode(module.data(), module.size(), reinterpret_cast<uint8_t*>(text.data())));
    const int md = c.open_file("MD");
    return md > 0 && c.write_item(md, name, shown(text)) == 0;
}

// A module in lines of 64 hexadecimal digits, as a program file keeps it.
inline std::string hex_lines(const std::string& module) {
    std::string hex;
    for (size_t i = 0; i < module.size(); ++i) {
        char d[3];
        std::snprintf(d, sizeof d, "%02X", unsigned(uint8_t(module[i])));
        if (i && i % 32 == 0) hex += "\\F";
        hex += d;
    }
    return hex;
}

// Assembles the program and catalogs it from BP under its name, as a person does; true when the
// command said it was cataloged (a failure is reported where it happened).
inline bool catalog_from_bp(const booted_machine& m, client& c, const std::string& name, const std::string& source) {
    const std::vector<uint8_t> module = assemble(m, source);
    const int bp = c.open_file("BP");
    if (module.empty() || bp <= 0) {
        ADD_FAILURE() << name << ": not assembled, or no file BP";
        return false;
    }
    if (c.write_item(bp, name, hex_lines(std::string(module.begin(), module.end()))) != 0) {
        ADD_FAILURE() << name << ": not written to BP\n" << c.log();
        return false;
    }
    const stream s = execute(c, "CATALOG BP " + name);
    const std::string said = s.out.empty() ? "" : s.out[0];
    EXPECT_EQ("[423] Program " + name + " cataloged.", said);
    return said == "[423] Program " + name + " cataloged.";
}

}  // namespace q4test
