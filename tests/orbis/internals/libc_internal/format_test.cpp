// snprintf as the game calls it: compiled guest C passes its variable arguments in registers and
// on the stack, the call lands on the library's variadic entry, and the text goes straight into
// the guest's buffer. Where the platform prints what the host's C library prints, the host's
// snprintf (called from the same guest code) is the oracle too.
#include <cstdio>
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "guest_fixture.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"

namespace {

constexpr u64 kWhole = 64; // the size argument when a case does not give one

struct Case {
    const char* call; // the format and the arguments, as guest C
    const char* expected;
    bool host_same;   // the host's C library prints the same
    u64 size = kWhole;
    s32 result = -1;  // -1: the length of `expected`
};

const Case kCases[] = {
    // Size bounds: the result is the whole length, the buffer holds what fits.
    {R"("%d", 12345)", "123", true, 4, 5},
    {R"("%d", 12345)", "", true, 1, 5},
    {R"("abc")", nullptr, true, 0, 3},
    {R"("%d", 7)", "7", true, ~u64{0}},
    // Widths, flags, signs.
    {R"("%5d", -42)", "  -42", true},
    {R"("%05d", -42)", "-0042", true},
    {R"("%3d", -123)", "-123", true},
    {R"("%+3d", 123)", "+123", true},
    {R"("%-6d|", 42)", "42    |", true},
    {R"("% d", 42)", " 42", true},
    {R"("%+d", -5)", "-5", true},
    {R"("%i", -7)", "-7", true},
    {R"("%+u % u", 5, 6)", "5 6", true},
    {R"("%u", -1)", "4294967295", true},
    {R"("%*d", 5, 42)", "   42", true},
    {R"("%*d|", -5, 42)", "42   |", true},
    {R"("%.*d", 4, 42)", "0042", true},
    {R"("%.*d", -1, 42)", "42", true},
    {R"("%d%%", 5)", "5%", true},
    // Hexadecimal, octal, binary and their prefixes.
    {R"("%#x", 255)", "0xff", true},
    {R"("%X", 0xABC)", "ABC", true},
    {R"("%#X", 0)", "0X0", false},
    {R"("%#x", 0)", "0x0", false},
    {R"("%#06x", 18)", "0x0012", true},
    {R"("%#.4x", 18)", "0x0012", true},
    {R"("%#o", 8)", "010", true},
    {R"("%o", 8)", "10", true},
    {R"("%b", 5)", "101", false},
    {R"("%#+ b", 6)", "110", false},
    // Precisions of integers.
    {R"("%-5.3d|", 7)", "007  |", true},
    {R"("%05.2d", 7)", "00007", false},
    {R"("%.0d", 0)", "", true},
    {R"("%.0x|%.0u", 0, 0)", "|", true},
    // Lengths.
    {R"("%ld", 4294967296L)", "4294967296", true},
    {R"("%lld", -9223372036854775807LL - 1)", "-9223372036854775808", true},
    {R"("%llx", 0xFFFFFFFFFFFFFFFFULL)", "ffffffffffffffff", true},
    {R"("%hhd", 511)", "-1", true},
    {R"("%hhu", 321)", "65", true},
    {R"("%hu", 65537)", "1", true},
    {R"("%hd", 70000)", "4464", true},
    {R"("%zu %jd %td", 123UL, -4L, 5L)", "123 -4 5", true},
    // Pointers.
    {R"("%p", (void*)0x1234)", "0000000000001234", false},
    {R"("%#p", (void*)0x1234)", "0X00000000001234", false},
    {R"("%p", (void*)0xFEDCBA9876543210)", "FEDCBA9876543210", false},
    // Characters and strings.
    {R"("%3c|%-3c|", 'A', 'B')", "  A|B  |", true},
    {R"("%s", (char*)0)", "(null)", true},
    {R"("%.2s", "abc")", "ab", true},
    {R"("%5s", "ab")", "   ab", true},
    {R"("%-4s|", "ab")", "ab  |", true},
    // Fixed point.
    {R"("%f", 1.5)", "1.500000", true},
    {R"("%F", 1.25)", "1.250000", true},
    {R"("%.0f", 2.5)", "2", true},
    {R"("%.0f", 3.5)", "4", true},
    {R"("%.0f", 0.5)", "0", true},
    {R"("%.1f", 0.25)", "0.2", true},
    {R"("%.2f", -0.0)", "0.00", false},
    {R"("%.12f", 0.25)", "0.250000000000", true},
    {R"("%08.3f", -3.14159)", "-003.142", true},
    {R"("%+.2f", 1.0)", "+1.00", true},
    {R"("% .1f", 0.5)", " 0.5", true},
    {R"("%10.4f|", 3.14159265)", "    3.1416|", true},
    {R"("%-10.2f|", 2.5)", "2.50      |", true},
    {R"("%.2f", 0.999)", "1.00", true},
    {R"("%f", 3e9)", "3000000000.000000", true},
    {R"("%.1f", 1e20)", "100000000000000000000.0", true},
    {R"("%f", -1e300 * 1e300)", "-inf", true},
    {R"("%f", __builtin_nan(""))", "nan", true},
    // Exponent forms: exact digits, rounded half to even, each reading its double.
    {R"("%e %d", 1.0, 3)", "1.000000e+00 3", true},
    {R"("%e|%.1f", 1.0, 2.5)", "1.000000e+00|2.5", true},
    {R"("%E", 12345.678)", "1.234568E+04", true},
    {R"("%.2e|%.1e", 0.125, 0.125)", "1.25e-01|1.2e-01", true},
    {R"("%.0e|%#.0e", 2.5, 2.5)", "2e+00|2.e+00", true},
    {R"("%.3e", 9.9996)", "1.000e+01", true},
    {R"("%e|%e", 0.0, -0.0)", "0.000000e+00|-0.000000e+00", true},
    {R"("%e|%e", 1e-310, 1.7976931348623157e308)", "1.000000e-310|1.797693e+308", true},
    {R"("%.20e", 0.1)", "1.00000000000000005551e-01", true},
    {R"("%+12.3e|%-12.3e|%012.3e", 3.14159, 3.14159, -3.14159)", "  +3.142e+00|3.142e+00   |-003.142e+00", true},
    {R"("%E %e %d", -1e300 * 1e300, __builtin_nan(""), 4)", "-INF nan 4", true},
    // The shorter of the fixed and exponent forms, trailing zeros dropped unless '#'.
    {R"("%g|%g|%g|%g", 100000.0, 1000000.0, 0.0001, 0.00001)", "100000|1e+06|0.0001|1e-05", true},
    {R"("%g %G", 0.0001234, 1.5e-10)", "0.0001234 1.5E-10", true},
    {R"("%.3g|%.0g|%.3g", 3.14159, 2.5, 0.0009995)", "3.14|2|0.000999", true},
    {R"("%#g|%#.3g|%g|%#.0g", 1.0, 0.0, 0.0, 3.0)", "1.00000|0.00|0|3.", true},
    {R"("%10.4g|%-8g|% g|%+G", 123.456, 1.5, 2.0, 3e30)", "     123.5|1.5     | 2|+3E+30", true},
    {R"("%g|%g|%g|%.17g", 1e100, 123456.5, 999999.5, 0.1)", "1e+100|123456|1e+06|0.10000000000000001", true},
    // Hexadecimal forms: as short as the value allows, or rounded half to even.
    {R"("%a|%a|%a|%A", 1.0, 1.5, 0.0, -0.1)", "0x1p+0|0x1.8p+0|0x0p+0|-0X1.999999999999AP-4", true},
    {R"("%a|%a", 4.9406564584124654e-324, 2.2250738585072014e-308)", "0x0.0000000000001p-1022|0x1p-1022", true},
    {R"("%.1a|%.0a|%.0a|%.1a|%.1a", 1.96875, 1.5, 2.5, 1.03125, 1.09375)", "0x2.0p+0|0x2p+0|0x1p+1|0x1.0p+0|0x1.2p+0",
     true},
    {R"("%.2a|%#a|%012a|%.15a", 1.0, 1.0, 1.5, 1.0)", "0x1.00p+0|0x1.p+0|0x00001.8p+0|0x1.000000000000000p+0", true},
    // Every later argument is read where it lies, registers first, then the stack.
    {R"("%g %e %a %d %s", 0.5, 0.5, 0.5, 9, "end")", "0.5 5.000000e-01 0x1p-1 9 end", true},
    {R"("%.0e %.0e %.0e %.0e %g %g %g %a %a %a %d", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11)",
     "1e+00 2e+00 3e+00 4e+00 5 6 7 0x1p+3 0x1.2p+3 0x1.4p+3 11", true},
    // Conversions the platform does not know print their character and read nothing.
    {R"("%k")", "k", false},
    {R"("%Lf")", "Lf", false},
    {R"("%5%")", "%", false},
    {R"("ab%")", "ab", false},
    {R"("ab%-5")", "ab", false},
    // Register arguments run out into stack slots, integers and doubles each at their own pace.
    {R"("%d %d %d %d %d %d", 1, 2, 3, 4, 5, 6)", "1 2 3 4 5 6", true},
    {R"("%.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0)",
     "1 2 3 4 5 6 7 8 9 10", true},
    {R"("%d %.1f %s %lld %.1f %c %d %.1f", 1, 2.5, "three", 4LL, 5.5, '6', 7, 8.5)", "1 2.5 three 4 5.5 6 7 8.5", true},
    // An embedded NUL ends what the guest receives.
    {R"("%c%s", 0, "xyz")", "", false, kWhole, 4},
};

std::string GuestSource() {
    std::string code = R"(
typedef int (*snprintf_t)(char*, unsigned long, const char*, ...);
snprintf_t libc_snprintf;
snprintf_t host_snprintf;
int n_target = 7;
int run_n(char* b, unsigned long n) { return libc_snprintf(b, n, "a%nb", &n_target); }
int run_case(int host, int i, char* b, unsigned long n) {
    snprintf_t f = host ? host_snprintf : libc_snprintf;
    switch (i) {
)";
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        code += "    case " + std::to_string(i) + ": return f(b, n, " + kCases[i].call + ");\n";
    }
    code += "    }\n    return -1000;\n}\nint init(void) { return 0; }\n";
    return code;
}

class Format : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::GuestSource source;
        source.code = GuestSource();
        source.extra_flags = "-Wno-format -fno-builtin";
        source.exports = {{"run_case", Core::Loader::ComputeNid("zephRunCase")},
                          {"run_n", Core::Loader::ComputeNid("zephRunN")}};
        TestSupport::ModuleImport host = LibcTest::LibcImport("zephHostSnprintf", "libZephHost");
        host.module = "libZephHost";
        source.imports = {{"libc_snprintf", LibcTest::LibcImport("snprintf")}, {"host_snprintf", host}};
        source.init = "init";
        LibcTest::LoadGuest(source, &guest_, [](Core::Loader::SymbolsResolver* resolver) {
            RegisterHleFunction(resolver, Core::Loader::NidOfSymbolName("zephHostSnprintf").c_str(), "libZephHost",
                                "libZephHost", reinterpret_cast<u64>(&std::snprintf), Core::Loader::SymbolType::Function);
        });
    }
    void TearDown() override { LibcTest::UnloadGuest(); }

    LibcTest::GuestModule guest_;
};

TEST_F(Format, CasesThroughTheVariadicEntry) {
    using Run = int(int, int, char*, unsigned long);
    Run* run = guest_.Export<Run>("zephRunCase");
    ASSERT_NE(run, nullptr);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.call);
        char buffer[kWhole];
        std::memset(buffer, 'X', sizeof(buffer));
        const int result = run(0, static_cast<int>(i), buffer, c.size);
        const s32 expected_result = c.result >= 0 ? c.result : static_cast<s32>(std::strlen(c.expected));
        EXPECT_EQ(result, expected_result);
        if (c.expected == nullptr) {
            // Size 0 stores nothing at all.
            EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), 'X'));
            continue;
        }
        const void* end = std::memchr(buffer, '\0', sizeof(buffer));
        ASSERT_NE(end, nullptr);
        EXPECT_STREQ(buffer, c.expected);
        // Nothing is stored past the end of the text the guest receives.
        for (std::size_t at = std::strlen(buffer) + 1; at < sizeof(buffer); ++at) {
            ASSERT_EQ(buffer[at], 'X') << "byte " << at;
        }
        if (c.host_same) {
            char host[kWhole];
            const int host_result = run(1, static_cast<int>(i), host, c.size);
            EXPECT_EQ(host_result, result);
            EXPECT_STREQ(host, buffer);
        }
    }
}

TEST_F(Format, PercentNPrintsItsLetterAndWritesNothing) {
    using RunN = int(char*, unsigned long);
    char buffer[16];
    EXPECT_EQ(guest_.Export<RunN>("zephRunN")(buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "anb");
    EXPECT_EQ(*guest_.Symbol<int>("n_target"), 7);
}

} // namespace
