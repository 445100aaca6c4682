#pragma once
// g++ 12 at -O3 warns inside the standard library's inlined string and vector code about copies of
// impossible sizes (-Wrestrict, -Wstringop-overflow: a literal joined to a temporary string, an
// insert into a vector it cannot prove non-empty) and about members of vectors in aggregate tables
// it thinks uninitialised (-Wmaybe-uninitialized). The diagnostic lands on the enclosing
// function's closing brace, so a function where one stands is wrapped whole:
//
//     ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
//     std::string Name(...) { ... }
//     ZEPH_GCC_FALSE_POSITIVE_END
//
// Each use says beside it what the compiler mistakes; the warning stays on everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define ZEPH_PRAGMA_TEXT(x) _Pragma(#x)
#define ZEPH_GCC_FALSE_POSITIVE(warning) \
    _Pragma("GCC diagnostic push") ZEPH_PRAGMA_TEXT(GCC diagnostic ignored warning)
#define ZEPH_GCC_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define ZEPH_GCC_FALSE_POSITIVE(warning)
#define ZEPH_GCC_FALSE_POSITIVE_END
#endif
