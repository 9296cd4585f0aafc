// Cataloged subroutines that apply a program's own conversions for a client: CONV(OUT, VALUE, CODE)
// does OUT = OCONV(VALUE, CODE), ICONVS the same with ICONV, FMTS(OUT, VALUE, MASK) OUT = FMT (the
// client's first argument is the last parameter: "52 3 CONV code value old" answers code, value,
// result).
#pragma once

namespace q4test {

inline constexpr char kOconvSub[] =
    ".sub 3\n.argkinds DDD\n.refs 3\n.locals 3\n"
    " let_dd_1410 d1 &1\n let_dd_1410 d2 &2\n oconv_1217 d0 d1 d2\n let_dd_1411 &0 d0\n return_82\n";
inline constexpr char kFmtSub[] =
    ".sub 3\n.argkinds DDD\n.refs 3\n.locals 3\n"
    " let_dd_1410 d1 &1\n let_dd_1410 d2 &2\n format_1144 d0 d1 d2\n let_dd_1411 &0 d0\n return_82\n";
inline constexpr char kIconvSub[] =
    ".sub 3\n.argkinds DDD\n.refs 3\n.locals 3\n"
    " let_dd_1410 d1 &1\n let_dd_1410 d2 &2\n iconv_1213 d0 d1 d2\n let_dd_1411 &0 d0\n return_82\n";

}  // namespace q4test
