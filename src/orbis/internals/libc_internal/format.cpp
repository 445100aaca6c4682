/*
 * Renders a printf-style format and its arguments into a bounded buffer and returns the length of
 * the full text. FormatGuest parses each conversion into flags, width and precision and passes the
 * value to an Emit function, which lays out the parts of a Field; EmitField then writes them to
 * the Sink. The Sink goes on counting after the buffer is full. %e and %g work on an exact decimal
 * expansion, while %f scales the fraction in double arithmetic. Apart from the argument list and
 * the output buffer, no state passes from one conversion to the next.
 */
#include "orbis/internals/libc_internal/format.h"

#include <cmath>
#include <cstring>

namespace Libraries::LibcInternal {

namespace {

// kPrecision records that a precision was given, because an explicit 0 differs from none. kUpper
// is set by the conversion letter, not by a flag character in the format.
enum : u32 {
    kZeroPad = 0x1,
    kLeft = 0x2,
    kPlus = 0x4,
    kSpace = 0x8,
    kHash = 0x10,
    kUpper = 0x20,
    kChar = 0x40,
    kShort = 0x80,
    kLong = 0x100,
    kLongLong = 0x200,
    kPrecision = 0x400,
};

// Widths and precisions beyond this are taken as this: the text is bounded by the guest's
// buffer anyway, and the count must not wrap.
constexpr u64 kFieldMax = 0x7FFFFFFF;

constexpr double kPowersOfTen[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Every character of the text is counted; the characters are stored while they fit and until the
// first NUL, which ends what the guest receives.
struct Sink {
    char* buffer;
    u64 size;
    u64 count = 0;
    bool ended = false; // a NUL was stored

    void Put(char c) {
        // Once a NUL is stored, nothing more is written, but the count goes on. A %c with the
        // value 0 has this effect.
        if (!ended && count < size) {
            buffer[count] = c;
            ended = c == '\0';
        }
        ++count;
    }
    void Repeat(char c, u64 n) {
        // Stops looping as soon as nothing more can be stored and adds the rest in one step, so a
        // width of two billion costs no time. With size 4 and count 2, Repeat(' ', 10) stores 2
        // and then adds the remaining 8, giving 12.
        for (; n > 0 && !ended && count < size; --n) {
            Put(c);
        }
        count += n;
    }
    void Write(const char* text, u64 n) {
        for (u64 i = 0; i < n; ++i) {
            Put(text[i]);
        }
    }
    void Finish() {
        // A text that fills the buffer loses its last stored character to the terminator: "hello"
        // with size 4 ends as "hel". With size 0 nothing may be written, and size - 1 would wrap.
        if (size != 0 && !ended) {
            buffer[count < size - 1 ? count : size - 1] = '\0';
        }
    }
};

// Digits of `value` in `base`, most significant first; returns their number.
int Digits(u64 value, u32 base, bool upper, char* out) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[64];
    int n = 0;
    // The loop body runs at least once, so 0 gives the single digit "0". The output has no
    // terminator, and base 2 can need 64 characters.
    do {
        reversed[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < n; ++i) {
        out[i] = reversed[n - 1 - i];
    }
    return n;
}

// One field: [spaces] sign prefix zeros body [spaces], padded to the width.
struct Field {
    char sign = 0;
    const char* prefix = "";
    u64 zeros = 0; // between the prefix and the body
    const char* body = "";
    u64 body_size = 0;
    const char* tail = ""; // a second body part (the fraction)
    u64 tail_size = 0;
    u64 tail_zeros = 0;
    const char* suffix = ""; // after the trailing zeros (an exponent)
    u64 suffix_size = 0;
};

void EmitField(Sink& sink, const Field& f, u32 flags, u64 width) {
    const u64 size = (f.sign ? 1 : 0) + std::strlen(f.prefix) + f.zeros + f.body_size + f.tail_size + f.tail_zeros +
                     f.suffix_size;
    // When the caller has already filled the width with zeros, size reaches the width and no
    // spaces are added.
    const u64 pad = width > size ? width - size : 0;
    if (!(flags & kLeft)) {
        sink.Repeat(' ', pad);
    }
    if (f.sign) {
        sink.Put(f.sign);
    }
    sink.Write(f.prefix, std::strlen(f.prefix));
    sink.Repeat('0', f.zeros);
    sink.Write(f.body, f.body_size);
    sink.Write(f.tail, f.tail_size);
    sink.Repeat('0', f.tail_zeros);
    sink.Write(f.suffix, f.suffix_size);
    if (flags & kLeft) {
        sink.Repeat(' ', pad);
    }
}

// A minus comes first, then '+', which wins over the space flag. The result 0 means no sign and
// takes no room.
char SignOf(bool negative, u32 flags) {
    if (negative) {
        return '-';
    }
    if (flags & kPlus) {
        return '+';
    }
    return (flags & kSpace) ? ' ' : 0;
}

// Zeros that bring the field to the width, with the zero-pad flag and without the left flag.
u64 PadZeros(u32 flags, u64 width, u64 used) {
    if (!(flags & kZeroPad) || (flags & kLeft) || width <= used) {
        return 0;
    }
    return width - used;
}

void EmitInteger(Sink& sink, u64 magnitude, bool negative, u32 base, const char* prefix, u32 flags, u64 width,
                 u64 precision) {
    char digits[64];
    int n = 0;
    // A zero with an explicit precision gets no digits of its own: "%.0d" prints nothing, and
    // "%.3d" prints "000" from the precision zeros below.
    if (magnitude != 0 || !(flags & kPrecision)) {
        n = Digits(magnitude, base, (flags & kUpper) != 0, digits);
    }
    Field f;
    f.body = digits;
    f.body_size = static_cast<u64>(n);
    f.prefix = prefix;
    f.sign = SignOf(negative, flags);
    if ((flags & kPrecision) && precision > f.body_size) {
        f.zeros = precision - f.body_size;
    }
    // The sign and the prefix take the place of padding zeros, never of digits.
    f.zeros += PadZeros(flags, width, (f.sign ? 1 : 0) + std::strlen(prefix) + f.zeros + f.body_size);
    // For "%05d" and -42, the sign and two digits use 3 places, so 2 zeros go between them:
    // "-0042".
    EmitField(sink, f, flags, width);
}

// Decimal digits of a whole number of 2^63 or more (a double's integer part), most significant
// first; returns their number.
int BigWholeDigits(double magnitude, char* out) {
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    // frexp gives a fraction in [0.5, 1), so scaling it by 2^53 yields an exact integer and the
    // value equals mantissa * 2^shift. For 2^63 the mantissa is 2^52 and the shift is 11. The
    // caller passes only values of 2^63 or more, which keeps the shift positive.
    const u64 mantissa = static_cast<u64>(std::ldexp(fraction, 53));
    int shift = exponent - 53;
    // Base 10^9 limbs, least significant first; 2^1024 has 309 digits.
    u64 limbs[40] = {mantissa % 1000000000, (mantissa / 1000000000) % 1000000000, mantissa / 1000000000000000000};
    int count = 3;
    while (shift > 0) {
        // A limb is below 2^30, so shifting it by at most 29 bits and adding the carry still fits
        // in 64 bits.
        const int step = shift > 29 ? 29 : shift;
        shift -= step;
        u64 carry = 0;
        for (int i = 0; i < count; ++i) {
            const u64 v = (limbs[i] << step) + carry;
            limbs[i] = v % 1000000000;
            carry = v / 1000000000;
        }
        while (carry != 0) {
            limbs[count++] = carry % 1000000000;
            carry /= 1000000000;
        }
    }
    // Leading zero limbs must go, as the top limb is printed without padding.
    while (count > 1 && limbs[count - 1] == 0) {
        --count;
    }
    int n = Digits(limbs[count - 1], 10, false, out);
    for (int i = count - 2; i >= 0; --i) {
        char part[16];
        const int m = Digits(limbs[i], 10, false, part);
        // A lower limb stands for exactly nine digits, so its leading zeros are written out: limbs
        // {7, 12} give "12000000007".
        for (int z = m; z < 9; ++z) {
            out[n++] = '0';
        }
        std::memcpy(out + n, part, static_cast<std::size_t>(m));
        n += m;
    }
    return n;
}

void EmitFixed(Sink& sink, double value, u32 flags, u64 width, u64 precision, bool upper) {
    Field f;
    if (std::isnan(value) || std::isinf(value)) {
        // f.zeros stays 0 on this path, so a zero-pad flag leaves the width to be filled with
        // spaces.
        f.sign = SignOf(std::signbit(value), flags);
        f.body = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        f.body_size = 3;
        EmitField(sink, f, flags, width);
        return;
    }
    const bool negative = value < 0;
    const double magnitude = std::fabs(value);
    const u64 digits_wanted = (flags & kPrecision) ? precision : 6;
    // Past nine digits the fraction is computed to nine and the rest are zeros.
    const int fraction_digits = digits_wanted > 9 ? 9 : static_cast<int>(digits_wanted);
    char whole_text[320];
    int whole_size = 0;
    char fraction_text[16];
    int fraction_size = 0;
    if (magnitude >= 9223372036854775808.0) {
        // No fraction is left at this size.
        whole_size = BigWholeDigits(magnitude, whole_text);
        if (fraction_digits > 0) {
            std::memset(fraction_text, '0', static_cast<std::size_t>(fraction_digits));
            fraction_size = fraction_digits;
        }
    } else {
        u64 whole = static_cast<u64>(magnitude);
        const double rest = magnitude - static_cast<double>(whole);
        if (digits_wanted == 0) {
            // With no fraction digits a tie goes to the even whole number: 2.5 prints as 2 and 3.5
            // as 4.
            if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) {
                ++whole;
            }
        } else {
            const double scaled = rest * kPowersOfTen[fraction_digits];
            u64 frac = static_cast<u64>(scaled);
            const double diff = scaled - static_cast<double>(frac);
            // A tie goes to the even neighbour, except that a fraction of 0 goes up to 1. With
            // "%.2f", 0.125 scales to 12.5 and prints 0.12, while 0.375 scales to 37.5 and prints
            // 0.38.
            if (diff > 0.5 || (diff == 0.5 && (frac == 0 || (frac & 1) != 0))) {
                ++frac;
                // Rounding can carry into the whole part: 1.999 with "%.2f" scales to 99.9, rounds
                // to 100 and becomes 2.00.
                if (static_cast<double>(frac) >= kPowersOfTen[fraction_digits]) {
                    frac = 0;
                    ++whole;
                }
            }
            char part[16];
            const int m = Digits(frac, 10, false, part);
            // Restores the leading zeros that an integer lacks: 1.05 with "%.2f" has frac 5, which
            // must read "05".
            for (int z = m; z < fraction_digits; ++z) {
                fraction_text[fraction_size++] = '0';
            }
            std::memcpy(fraction_text + fraction_size, part, static_cast<std::size_t>(m));
            fraction_size += m;
        }
        whole_size = Digits(whole, 10, false, whole_text);
    }
    if (digits_wanted > 0) {
        // The point is kept at the end of the whole part, so the body and the tail can be written
        // one after the other.
        whole_text[whole_size++] = '.';
    }
    f.sign = SignOf(negative, flags);
    f.body = whole_text;
    f.body_size = static_cast<u64>(whole_size);
    f.tail = fraction_text;
    f.tail_size = static_cast<u64>(fraction_size);
    // "%.12f" computes nine digits and takes the last three from here as zeros.
    f.tail_zeros = digits_wanted > 9 ? digits_wanted - 9 : 0;
    f.zeros = PadZeros(flags, width, (f.sign ? 1 : 0) + f.body_size + f.tail_size + f.tail_zeros);
    EmitField(sink, f, flags, width);
}

// The exact decimal expansion of a finite positive double: value = 0.digits * 10^point. A double
// is m * 2^e, so the digits are those of m * 2^e (e >= 0) or of m * 5^-e, the point moved by e.
struct Decimal {
    char digits[800]; // 2^-1074 needs 751 significant digits, 2^1024 309
    int count = 0;
    int point = 0;
};

void ExactDecimal(double magnitude, Decimal& d) {
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    u64 mantissa = static_cast<u64>(std::ldexp(fraction, 53));
    exponent -= 53;
    // Removing factors of two keeps the later multiplications few. A mantissa of 0 would loop
    // forever, so callers handle zero themselves.
    while ((mantissa & 1) == 0) {
        mantissa >>= 1;
        ++exponent;
    }
    // Base 10^9 limbs, least significant first.
    constexpr u64 kLimb = 1000000000;
    u64 limbs[100] = {mantissa % kLimb, (mantissa / kLimb) % kLimb, mantissa / (kLimb * kLimb)};
    int count = 3;
    const auto multiply = [&](u64 factor) {
        u64 carry = 0;
        for (int i = 0; i < count; ++i) {
            const u64 v = limbs[i] * factor + carry;
            limbs[i] = v % kLimb;
            carry = v / kLimb;
        }
        while (carry != 0) {
            limbs[count++] = carry % kLimb;
            carry /= kLimb;
        }
    };
    // The steps are limited to 2^29 here and to 5^13 below, so that a limb under 10^9 times the
    // factor, plus the carry, fits in 64 bits.
    for (int left = exponent > 0 ? exponent : 0; left > 0; left -= 29) {
        multiply(u64{1} << (left > 29 ? 29 : left));
    }
    for (int left = exponent < 0 ? -exponent : 0; left > 0; left -= 13) {
        u64 factor = 1;
        for (int i = 0; i < (left > 13 ? 13 : left); ++i) {
            factor *= 5;
        }
        multiply(factor);
    }
    while (count > 1 && limbs[count - 1] == 0) {
        --count;
    }
    int n = Digits(limbs[count - 1], 10, false, d.digits);
    for (int i = count - 2; i >= 0; --i) {
        char part[16];
        const int m = Digits(limbs[i], 10, false, part);
        for (int z = m; z < 9; ++z) {
            d.digits[n++] = '0';
        }
        std::memcpy(d.digits + n, part, static_cast<std::size_t>(m));
        n += m;
    }
    // Multiplying by 5^-e in place of 2^e leaves the number 10^-e times too large, and the point
    // takes that back. For 0.75 the mantissa is 3 and the exponent -2: 3 * 25 = 75 has two digits,
    // so the point is 2 - 2 = 0.
    d.point = n + (exponent < 0 ? exponent : 0);
    // Trimming comes after the point is set, since the point depends on the full digit count. 100
    // has point 3 and keeps the single digit "1".
    while (n > 1 && d.digits[n - 1] == '0') {
        --n;
    }
    d.count = n;
}

// Rounds to `keep` significant digits (at least 1), half to even as C does; fewer digits stay.
void RoundDecimal(Decimal& d, u64 keep) {
    if (static_cast<u64>(d.count) <= keep) {
        return;
    }
    // keep is below d.count here, so the cast cannot overflow. It must be at least 1, because the
    // tie test reads the digit before the cut.
    const int k = static_cast<int>(keep);
    const char next = d.digits[k];
    bool beyond = false;
    for (int i = k + 1; i < d.count; ++i) {
        beyond = beyond || d.digits[i] != '0';
    }
    // Only a 5 with nothing but zeros after it is a tie. "125" cut to two digits becomes "12", as
    // the 2 is even, while "1251" becomes "13".
    const bool up = next > '5' || (next == '5' && (beyond || ((d.digits[k - 1] - '0') & 1) != 0));
    d.count = k;
    if (up) {
        int i = k - 1;
        while (i >= 0 && d.digits[i] == '9') {
            d.digits[i--] = '0';
        }
        // All kept digits were nines, so the number gains a place: 9.996 cut to three digits
        // becomes "1" with the point moved from 1 to 2, which is 10.
        if (i < 0) {
            d.digits[0] = '1';
            ++d.point;
        } else {
            ++d.digits[i];
        }
    }
    while (d.count > 1 && d.digits[d.count - 1] == '0') {
        --d.count;
    }
}

// Infinity and NaN for every floating conversion: never zero-padded.
bool EmitNonFinite(Sink& sink, double value, u32 flags, u64 width, bool upper) {
    if (!std::isnan(value) && !std::isinf(value)) {
        return false;
    }
    Field f;
    f.sign = SignOf(std::signbit(value), flags);
    f.body = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    f.body_size = 3;
    EmitField(sink, f, flags, width);
    return true;
}

// %e and %E, and the exponent form of %g (`strip`: trailing zeros of the fraction go).
void EmitExponent(Sink& sink, const Decimal& d, bool negative, u32 flags, u64 width, u64 precision, bool upper,
                  bool strip) {
    char body[sizeof(d.digits) + 2];
    u64 n = 0;
    body[n++] = d.digits[0];
    const u64 available = static_cast<u64>(d.count - 1);
    // When stripping, the rounded digits are shown as they are, since RoundDecimal has already
    // dropped their trailing zeros. Otherwise shown never exceeds the precision, so the
    // subtraction for tail_zeros cannot wrap.
    const u64 shown = strip ? available : (precision < available ? precision : available);
    if (shown > 0 || (!strip && precision > 0) || (flags & kHash)) {
        body[n++] = '.';
    }
    std::memcpy(body + n, d.digits + 1, shown);
    n += shown;
    // The digits stand for 0.d1d2... and the output for d1.d2..., hence the difference of one:
    // 1234.5 has point 4 and prints e+03. Zero has no meaningful point and gets exponent 0.
    const int exponent = d.digits[0] == '0' ? 0 : d.point - 1;
    char suffix[8];
    u64 m = 0;
    suffix[m++] = upper ? 'E' : 'e';
    suffix[m++] = exponent < 0 ? '-' : '+';
    char digits[8];
    const int e = Digits(static_cast<u64>(exponent < 0 ? -exponent : exponent), 10, false, digits);
    // The exponent has at least two digits, so 5 becomes "05" and 308 stays as it is.
    if (e < 2) {
        suffix[m++] = '0';
    }
    std::memcpy(suffix + m, digits, static_cast<std::size_t>(e));
    m += static_cast<u64>(e);
    Field f;
    f.sign = SignOf(negative, flags);
    f.body = body;
    f.body_size = n;
    f.tail_zeros = strip ? 0 : precision - shown;
    f.suffix = suffix;
    f.suffix_size = m;
    f.zeros = PadZeros(flags, width, (f.sign ? 1 : 0) + n + f.tail_zeros + m);
    EmitField(sink, f, flags, width);
}

void EmitE(Sink& sink, double value, u32 flags, u64 width, u64 precision, bool upper) {
    if (EmitNonFinite(sink, value, flags, width, upper)) {
        return;
    }
    if (!(flags & kPrecision)) {
        precision = 6;
    }
    Decimal d;
    if (value == 0) {
        d.digits[0] = '0';
        d.count = 1;
    } else {
        ExactDecimal(std::fabs(value), d);
        // One digit stands before the point, so a precision of 6 means seven significant digits.
        RoundDecimal(d, precision + 1);
    }
    EmitExponent(sink, d, std::signbit(value), flags, width, precision, upper, false);
}

void EmitG(Sink& sink, double value, u32 flags, u64 width, u64 precision, bool upper) {
    if (EmitNonFinite(sink, value, flags, width, upper)) {
        return;
    }
    if (!(flags & kPrecision)) {
        // For %g the precision counts significant digits, and fewer than one makes no sense; it
        // also keeps precision - 1 below from wrapping.
        precision = 6;
    } else if (precision == 0) {
        precision = 1;
    }
    Decimal d;
    if (value == 0) {
        d.digits[0] = '0';
        d.count = 1;
        // Point 1 makes the exponent 0, so zero takes the fixed form.
        d.point = 1;
    } else {
        ExactDecimal(std::fabs(value), d);
        RoundDecimal(d, precision);
    }
    const bool keep_zeros = (flags & kHash) != 0;
    // The exponent is taken after rounding, which can raise it. At the default precision, 999999.5
    // rounds to "1" with point 7, so x is 6 and the result is "1e+06" rather than "1000000".
    const s64 x = d.point - 1;
    if (x < -4 || x >= static_cast<s64>(precision)) {
        EmitExponent(sink, d, std::signbit(value), flags, width, precision - 1, upper, !keep_zeros);
        return;
    }
    // The fixed form, with precision - 1 - x digits after the point.
    char body[sizeof(d.digits) + 8];
    u64 n = 0;
    int next = 0; // the next significant digit to place
    if (x < 0) {
        body[n++] = '0';
    } else {
        for (s64 i = 0; i <= x; ++i) {
            // Digits that were trimmed come back as zeros: 100 is stored as "1" with x = 2 and
            // prints three digits.
            body[n++] = next < d.count ? d.digits[next++] : '0';
        }
    }
    const u64 fraction_digits = x < 0 ? precision - 1 + static_cast<u64>(-x) : precision - 1 - static_cast<u64>(x);
    u64 written = 0;
    char fraction_text[sizeof(d.digits) + 8];
    // A value below 1 needs -x - 1 zeros between the point and its first digit. For 0.0001234, x
    // is -4, so three zeros come before "1234".
    for (s64 i = 1; x < 0 && i < -x && written < fraction_digits; ++i) {
        fraction_text[written++] = '0';
    }
    while (written < fraction_digits && next < d.count) {
        fraction_text[written++] = d.digits[next++];
    }
    u64 zeros = fraction_digits - written;
    // Without '#', trailing zeros go, and with them the point when no fraction remains. With '#'
    // both stay, so "%#g" prints 1 as "1.00000".
    if (!keep_zeros) {
        zeros = 0;
        while (written > 0 && fraction_text[written - 1] == '0') {
            --written;
        }
    }
    if (written > 0 || zeros > 0 || keep_zeros) {
        body[n++] = '.';
    }
    Field f;
    f.sign = SignOf(std::signbit(value), flags);
    f.body = body;
    f.body_size = n;
    f.tail = fraction_text;
    f.tail_size = written;
    f.tail_zeros = zeros;
    f.zeros = PadZeros(flags, width, (f.sign ? 1 : 0) + n + written + zeros);
    EmitField(sink, f, flags, width);
}

// %a and %A: "0x1.<hex fraction>p<binary exponent>", subnormals as "0x0.<fraction>p-1022". The
// fraction is as short as the value allows, or rounded (half to even) to the precision.
void EmitHexFloat(Sink& sink, double value, u32 flags, u64 width, u64 precision, bool upper) {
    if (EmitNonFinite(sink, value, flags, width, upper)) {
        return;
    }
    u64 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // Splits the IEEE 754 double into 52 fraction bits and 11 exponent bits. A biased exponent of
    // 0 means zero or a subnormal, whose leading digit is 0 instead of 1.
    u64 fraction = bits & ((u64{1} << 52) - 1);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    u64 lead = biased == 0 ? 0 : 1;
    int exponent = biased == 0 ? (fraction == 0 ? 0 : -1022) : biased - 1023;
    u64 digits = 13;
    if (flags & kPrecision) {
        if (precision < 13) {
            // Each hex digit covers 4 bits, so this many low bits are rounded away. It is at least
            // 4, which keeps drop - 1 a valid shift.
            const int drop = static_cast<int>(52 - 4 * precision);
            const u64 rest = fraction & ((u64{1} << drop) - 1);
            const u64 half = u64{1} << (drop - 1);
            fraction >>= drop;
            // With no fraction digits kept, the leading digit decides a tie: 1.5 with "%.0a"
            // becomes "0x2p+0".
            const u64 last = precision == 0 ? lead : fraction;
            if (rest > half || (rest == half && (last & 1) != 0)) {
                ++fraction;
                // A carry out of the kept digits goes into the leading digit, and the exponent
                // stays. 1.96875 is 0x1.f8p+0, so "%.1a" gives "0x2.0p+0".
                if (fraction >> (4 * precision) != 0) {
                    fraction = 0;
                    ++lead;
                }
            }
            fraction <<= drop;
        }
        digits = precision < 13 ? precision : 13;
    } else {
        // Drops trailing zero digits when no precision was given: 1.5 keeps one digit and prints
        // "0x1.8p+0", and 1.0 keeps none.
        while (digits > 0 && ((fraction >> (4 * (13 - digits))) & 0xF) == 0) {
            --digits;
        }
    }
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char body[24];
    u64 n = 0;
    body[n++] = set[lead];
    if (digits > 0 || (flags & kHash) || ((flags & kPrecision) && precision > 0)) {
        body[n++] = '.';
    }
    for (u64 i = 0; i < digits; ++i) {
        body[n++] = set[(fraction >> (48 - 4 * i)) & 0xF];
    }
    char suffix[8];
    u64 m = 0;
    suffix[m++] = upper ? 'P' : 'p';
    suffix[m++] = exponent < 0 ? '-' : '+';
    m += static_cast<u64>(Digits(static_cast<u64>(exponent < 0 ? -exponent : exponent), 10, false, suffix + m));
    Field f;
    f.sign = SignOf(std::signbit(value), flags);
    f.prefix = upper ? "0X" : "0x";
    f.body = body;
    f.body_size = n;
    f.tail_zeros = (flags & kPrecision) && precision > 13 ? precision - 13 : 0;
    f.suffix = suffix;
    f.suffix_size = m;
    // The 2 counts the "0x" prefix, which EmitField writes before the padding zeros.
    f.zeros = PadZeros(flags, width, (f.sign ? 1 : 0) + 2 + n + f.tail_zeros + m);
    EmitField(sink, f, flags, width);
}

// Moves the caller's pointer past the digits. Without digits the result is 0, so "%.f" has
// precision 0. Limiting the value at each step keeps the multiplication from overflowing, however
// long the number is.
u64 ReadNumber(const char*& p) {
    u64 n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<u64>(*p - '0');
        if (n > kFieldMax) {
            n = kFieldMax;
        }
        ++p;
    }
    return n;
}

} // namespace

s32 FormatGuest(char* buffer, u64 size, const char* format, va_list args) {
    // Without a buffer there is nowhere to store, only the length to count; without a format the
    // text is empty.
    Sink sink{buffer, buffer != nullptr ? size : 0};
    const char* p = format != nullptr ? format : "";
    while (*p != '\0') {
        if (*p != '%') {
            sink.Put(*p++);
            continue;
        }
        ++p;
        u32 flags = 0;
        // Flags may come in any order and repeat. A '0' is read as a flag only here, ahead of the
        // width, so the zero in "%10d" belongs to the number.
        for (;; ++p) {
            if (*p == '-') {
                flags |= kLeft;
            } else if (*p == '+') {
                flags |= kPlus;
            } else if (*p == ' ') {
                flags |= kSpace;
            } else if (*p == '#') {
                flags |= kHash;
            } else if (*p == '0') {
                flags |= kZeroPad;
            } else {
                break;
            }
        }
        u64 width = 0;
        if (*p == '*') {
            const int w = va_arg(args, int);
            if (w < 0) {
                flags |= kLeft;
                // A negative width from the arguments means left alignment with its absolute
                // value. Widening to s64 first allows the smallest int to be negated.
                width = static_cast<u64>(-static_cast<s64>(w));
            } else {
                width = static_cast<u64>(w);
            }
            ++p;
        } else {
            width = ReadNumber(p);
        }
        u64 precision = 0;
        if (*p == '.') {
            flags |= kPrecision;
            ++p;
            if (*p == '*') {
                const int v = va_arg(args, int);
                // A negative precision counts as none given.
                if (v < 0) {
                    flags &= ~kPrecision;
                } else {
                    precision = static_cast<u64>(v);
                }
                ++p;
            } else {
                precision = ReadNumber(p);
            }
        }
        if (*p == 'h') {
            ++p;
            if (*p == 'h') {
                flags |= kChar;
                ++p;
            } else {
                flags |= kShort;
            }
        } else if (*p == 'l') {
            ++p;
            if (*p == 'l') {
                flags |= kLongLong;
                ++p;
            } else {
                flags |= kLong;
            }
        } else if (*p == 'j' || *p == 't' || *p == 'z') {
            flags |= kLongLong;
            ++p;
        }
        // The format ended inside a conversion: nothing is printed for it, and stepping past the
        // NUL would read beyond the string.
        if (*p == '\0') {
            break;
        }
        const char conversion = *p++;
        const bool wide = (flags & (kLong | kLongLong)) != 0;
        switch (conversion) {
        case 'd':
        case 'i': {
            s64 v;
            if (wide) {
                v = va_arg(args, s64);
            } else {
                const int x = va_arg(args, int);
                // Narrow types arrive promoted to int and are cut back here: "%hhd" with 300
                // prints 44.
                v = (flags & kChar) ? static_cast<s8>(x) : (flags & kShort) ? static_cast<s16>(x) : x;
            }
            // Negating in unsigned arithmetic gives the right magnitude for the smallest s64 too,
            // which has no positive counterpart.
            const u64 magnitude = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
            EmitInteger(sink, magnitude, v < 0, 10, "", flags & ~kHash, width, precision);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            u64 v;
            if (wide) {
                v = va_arg(args, u64);
            } else {
                const unsigned x = va_arg(args, unsigned);
                v = (flags & kChar) ? static_cast<u8>(x) : (flags & kShort) ? static_cast<u16>(x) : x;
            }
            u32 f = flags & ~(kPlus | kSpace);
            const char* prefix = "";
            u32 base = 10;
            if (conversion == 'x' || conversion == 'X') {
                base = 16;
                if (conversion == 'X') {
                    f |= kUpper;
                }
                if (f & kHash) {
                    prefix = conversion == 'X' ? "0X" : "0x";
                }
            } else if (conversion == 'o') {
                base = 8;
                prefix = (f & kHash) ? "0" : "";
            } else if (conversion == 'b') {
                base = 2;
            }
            EmitInteger(sink, v, false, base, prefix, f, width, precision);
            break;
        }
        case 'p': {
            const u64 v = reinterpret_cast<u64>(va_arg(args, void*));
            // Pointers are upper-case hex in a fixed field of 16, whatever width the format gives:
            // 0x1234 prints as "0000000000001234". With '#', the "0X" takes two of the 16 places.
            EmitInteger(sink, v, false, 16, (flags & kHash) ? "0X" : "", flags | kZeroPad | kUpper, 16, precision);
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            Field f;
            f.body = &c;
            f.body_size = 1;
            EmitField(sink, f, flags, width);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (s == nullptr) {
                s = "(null)";
            }
            Field f;
            f.body = s;
            // With a precision, at most that many bytes are examined, so the string needs no
            // terminator within them.
            f.body_size = (flags & kPrecision) ? strnlen(s, precision) : std::strlen(s);
            EmitField(sink, f, flags, width);
            break;
        }
        case 'f':
        case 'F':
            EmitFixed(sink, va_arg(args, double), flags, width, precision, conversion == 'F');
            break;
        case 'e':
        case 'E':
            EmitE(sink, va_arg(args, double), flags, width, precision, conversion == 'E');
            break;
        case 'g':
        case 'G':
            EmitG(sink, va_arg(args, double), flags, width, precision, conversion == 'G');
            break;
        case 'a':
        case 'A':
            EmitHexFloat(sink, va_arg(args, double), flags, width, precision, conversion == 'A');
            break;
        default:
            // '%' and every unknown conversion print the character itself and read nothing.
            sink.Put(conversion);
            break;
        }
    }
    sink.Finish();
    // This is the length of the whole text without the terminator, so a result of size or more
    // tells the caller that the text was cut.
    return static_cast<s32>(sink.count);
}

} // namespace Libraries::LibcInternal
