#include "orbis/internals/libc_internal/format.h"

#include <cmath>
#include <cstring>

namespace Libraries::LibcInternal {

namespace {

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
        if (!ended && count < size) {
            buffer[count] = c;
            ended = c == '\0';
        }
        ++count;
    }
    void Repeat(char c, u64 n) {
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
};

void EmitField(Sink& sink, const Field& f, u32 flags, u64 width) {
    const u64 size = (f.sign ? 1 : 0) + std::strlen(f.prefix) + f.zeros + f.body_size + f.tail_size + f.tail_zeros;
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
    if (flags & kLeft) {
        sink.Repeat(' ', pad);
    }
}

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
    EmitField(sink, f, flags, width);
}

// Decimal digits of a whole number of 2^63 or more (a double's integer part), most significant
// first; returns their number.
int BigWholeDigits(double magnitude, char* out) {
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    const u64 mantissa = static_cast<u64>(std::ldexp(fraction, 53));
    int shift = exponent - 53;
    // Base 10^9 limbs, least significant first; 2^1024 has 309 digits.
    u64 limbs[40] = {mantissa % 1000000000, (mantissa / 1000000000) % 1000000000, mantissa / 1000000000000000000};
    int count = 3;
    while (shift > 0) {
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
    while (count > 1 && limbs[count - 1] == 0) {
        --count;
    }
    int n = Digits(limbs[count - 1], 10, false, out);
    for (int i = count - 2; i >= 0; --i) {
        char part[16];
        const int m = Digits(limbs[i], 10, false, part);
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
            if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) {
                ++whole;
            }
        } else {
            const double scaled = rest * kPowersOfTen[fraction_digits];
            u64 frac = static_cast<u64>(scaled);
            const double diff = scaled - static_cast<double>(frac);
            if (diff > 0.5 || (diff == 0.5 && (frac == 0 || (frac & 1) != 0))) {
                ++frac;
                if (static_cast<double>(frac) >= kPowersOfTen[fraction_digits]) {
                    frac = 0;
                    ++whole;
                }
            }
            char part[16];
            const int m = Digits(frac, 10, false, part);
            for (int z = m; z < fraction_digits; ++z) {
                fraction_text[fraction_size++] = '0';
            }
            std::memcpy(fraction_text + fraction_size, part, static_cast<std::size_t>(m));
            fraction_size += m;
        }
        whole_size = Digits(whole, 10, false, whole_text);
    }
    if (digits_wanted > 0) {
        whole_text[whole_size++] = '.';
    }
    f.sign = SignOf(negative, flags);
    f.body = whole_text;
    f.body_size = static_cast<u64>(whole_size);
    f.tail = fraction_text;
    f.tail_size = static_cast<u64>(fraction_size);
    f.tail_zeros = digits_wanted > 9 ? digits_wanted - 9 : 0;
    f.zeros = PadZeros(flags, width, (f.sign ? 1 : 0) + f.body_size + f.tail_size + f.tail_zeros);
    EmitField(sink, f, flags, width);
}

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
                v = (flags & kChar) ? static_cast<s8>(x) : (flags & kShort) ? static_cast<s16>(x) : x;
            }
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
            f.body_size = (flags & kPrecision) ? strnlen(s, precision) : std::strlen(s);
            EmitField(sink, f, flags, width);
            break;
        }
        case 'f':
        case 'F':
            EmitFixed(sink, va_arg(args, double), flags, width, precision, conversion == 'F');
            break;
        default:
            // '%' and every unknown conversion print the character itself and read nothing.
            sink.Put(conversion);
            break;
        }
    }
    sink.Finish();
    return static_cast<s32>(sink.count);
}

} // namespace Libraries::LibcInternal
