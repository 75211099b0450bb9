// format_checked.cpp - printf-style formatting that never reads past its arguments.
//
// Each conversion of the format is taken apart, checked against the next
// argument (and, for '*', the width or precision argument), and printed on
// its own through snprintf so that flags, widths, precisions and length
// modifiers keep their standard meaning. Arguments left over at the end are
// ignored, as a standard formatted print ignores them.
#include <climits>
#include <cstdio>
#include <cstring>

#include "frame/messages.h"

namespace duoplot {
namespace {

constexpr int MAX_FIELD = 4095;  // widths and precisions beyond any buffer are clamped

struct Output {
    char* out;
    std::size_t room;
    std::size_t pos = 0;

    void Put(const char* text, std::size_t n) {
        if (room == 0) return;
        const std::size_t free = room - 1 - pos;
        if (n > free) n = free;
        std::memcpy(out + pos, text, n);
        pos += n;
        out[pos] = '\0';
    }
    // Appends the result of snprintf(FMT, values...) within the room left.
    template <class... V>
    bool Print(const char* fmt, V... values) {
        if (room == 0) return true;
        const int n = std::snprintf(out + pos, room - pos, fmt, values...);
        if (n < 0) {
            out[pos] = '\0';
            return false;
        }
        const std::size_t free = room - 1 - pos;
        pos += static_cast<std::size_t>(n) < free ? static_cast<std::size_t>(n) : free;
        out[pos] = '\0';
        return true;
    }
};

bool IsInteger(const FormatArg& a) {
    return a.kind == FormatArg::SIGNED || a.kind == FormatArg::UNSIGNED;
}

// Value of an integer argument used as a '*' width or precision.
long long StarValue(const FormatArg& a) {
    if (a.kind == FormatArg::SIGNED) return a.i;
    return a.u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                            : static_cast<long long>(a.u);
}

int ClampField(long long v) {
    return v > MAX_FIELD ? MAX_FIELD : static_cast<int>(v);
}

// The arguments in the order the format uses them, and how the conversion
// being read fares against them.
struct ArgCursor {
    const FormatArg* args;
    std::size_t count;
    std::size_t next = 0;  // next argument
    bool missing = false;  // a conversion or '*' without its argument
    bool bad = false;      // an argument of the wrong kind, or no valid conversion

    // A '*' width or precision. True with VALUE when the next argument is an
    // integer; otherwise marks the conversion missing (none left) or bad (an
    // argument of another kind, which is used up).
    bool TakeStar(long long& value) {
        if (next >= count) {
            missing = true;
            return false;
        }
        if (!IsInteger(args[next])) {
            bad = true;
            ++next;
            return false;
        }
        value = StarValue(args[next++]);
        return true;
    }
};

// What a conversion character prints: an integer (diouxXc), a real
// (fFeEgGaA), a text (s), or nothing valid (unknown, %n, %p, end of text).
enum class ConvKind { NONE, INTEGER, REAL, TEXT };

ConvKind KindOf(char c) {
    if (c == '\0') return ConvKind::NONE;
    if (std::strchr("diouxXc", c) != nullptr) return ConvKind::INTEGER;
    if (std::strchr("fFeEgGaA", c) != nullptr) return ConvKind::REAL;
    return c == 's' ? ConvKind::TEXT : ConvKind::NONE;
}

bool Fits(ConvKind k, const FormatArg& a) {
    switch (k) {
        case ConvKind::INTEGER: return IsInteger(a);
        case ConvKind::REAL: return a.kind == FormatArg::REAL;
        case ConvKind::TEXT: return a.kind == FormatArg::TEXT;
        case ConvKind::NONE: break;
    }
    return false;
}

// One parsed conversion.
struct Spec {
    char flags[8] = {};
    int flag_count = 0;
    int width = -1;       // -1: none
    int precision = -1;   // -1: none
    char length[3] = {};  // "", "hh", "h", "l", "ll", "j", "z", "t", "L", "q"
    char conv = '\0';
    bool left = false;  // '-' given (or a negative '*' width)

    void AddFlag(char c) {
        if (c == '-') left = true;
        if (flag_count < 7 && std::strchr(flags, c) == nullptr) flags[flag_count++] = c;
    }
    // "%<flags><width>.<precision>" + MODIFIER + CONV into BUF.
    void Build(char* buf, std::size_t size, const char* modifier, char c,
               bool with_precision) const {
        int n = std::snprintf(buf, size, "%%%s", flags);
        if (width >= 0) n += std::snprintf(buf + n, size - n, "%d", width);
        if (with_precision && precision >= 0)
            n += std::snprintf(buf + n, size - n, ".%d", precision);
        std::snprintf(buf + n, size - n, "%s%c", modifier, c);
    }
    bool Is(const char* l) const { return std::strcmp(length, l) == 0; }
};

// Decimal digits at P (advanced past them), clamped to MAX_FIELD; NONE when
// there are none.
long long ReadField(const char*& p, long long none) {
    long long v = none;
    while (*p >= '0' && *p <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (*p++ - '0');
        if (v > MAX_FIELD) v = MAX_FIELD;
    }
    return v;
}

// Reads flags, width, precision, length and conversion character from P (just
// past the '%'), taking '*' values from ARGS. Returns the end of the conversion.
const char* ParseSpec(const char* p, ArgCursor& args, Spec& spec) {
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) spec.AddFlag(*p++);
    if (*p == '*') {
        ++p;
        long long w = 0;
        if (args.TakeStar(w)) {
            if (w < 0) {
                spec.AddFlag('-');
                w = w == LLONG_MIN ? LLONG_MAX : -w;
            }
            spec.width = ClampField(w);
        }
    } else {
        spec.width = static_cast<int>(ReadField(p, -1));
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            long long v = 0;
            if (args.TakeStar(v)) spec.precision = v < 0 ? -1 : ClampField(v);  // negative: as if omitted
        } else {
            spec.precision = static_cast<int>(ReadField(p, 0));
        }
    }
    int ln = 0;
    while (*p != '\0' && std::strchr("hljztLq", *p) != nullptr && ln < 2) spec.length[ln++] = *p++;
    spec.conv = *p;
    if (*p != '\0') ++p;
    return p;
}

// The argument of a conversion of kind K, or null with ARGS marked missing or
// bad. A conversion spoilt by its '*' still uses up its own argument.
const FormatArg* TakeArgument(ArgCursor& args, ConvKind k) {
    if (k == ConvKind::NONE) args.bad = true;
    if (!args.bad && !args.missing) {
        if (args.next >= args.count) {
            args.missing = true;
            return nullptr;
        }
        const FormatArg* arg = &args.args[args.next++];
        if (Fits(k, *arg)) return arg;
        args.bad = true;
    } else if (args.bad && k != ConvKind::NONE && args.next < args.count) {
        ++args.next;
    }
    return nullptr;
}

long long SignedValue(const FormatArg& a) {
    return a.kind == FormatArg::SIGNED ? a.i : static_cast<long long>(a.u);
}

// d i: the value cut to the length modifier; an unsigned value above the
// signed range is shown as its true value, not a wrapped one.
bool PrintSigned(Output& o, const Spec& spec, const FormatArg& arg) {
    char fmt[64];
    const bool hh = spec.Is("hh"), h = spec.Is("h");
    if (arg.kind == FormatArg::UNSIGNED && arg.u > static_cast<unsigned long long>(LLONG_MAX) &&
        !hh && !h) {
        spec.Build(fmt, sizeof fmt, "ll", 'u', true);
        return o.Print(fmt, arg.u);
    }
    long long v = SignedValue(arg);
    if (hh) v = static_cast<signed char>(v);
    if (h) v = static_cast<short>(v);
    spec.Build(fmt, sizeof fmt, "ll", spec.conv, true);
    return o.Print(fmt, v);
}

// o u x X: a negative value without a wide length modifier shows as an int would.
bool PrintUnsigned(Output& o, const Spec& spec, const FormatArg& arg) {
    char fmt[64];
    const bool hh = spec.Is("hh"), h = spec.Is("h");
    const bool wide = spec.length[0] != '\0' && !hh && !h;  // l, ll, j, z, t, q, L
    unsigned long long v;
    if (arg.kind == FormatArg::UNSIGNED) {
        v = arg.u;
    } else if (arg.i < 0 && !wide && arg.i >= INT_MIN) {
        v = static_cast<unsigned>(static_cast<int>(arg.i));
    } else {
        v = static_cast<unsigned long long>(arg.i);
    }
    if (hh) v = static_cast<unsigned char>(v);
    if (h) v = static_cast<unsigned short>(v);
    spec.Build(fmt, sizeof fmt, "ll", spec.conv, true);
    return o.Print(fmt, v);
}

// s: at most MAX_FIELD bytes (or the precision) of the view, never past its end.
bool PrintText(Output& o, Spec spec, const FormatArg& arg) {
    char fmt[64];
    const std::size_t len = arg.s.size();
    int shown = len > static_cast<std::size_t>(MAX_FIELD) ? MAX_FIELD : static_cast<int>(len);
    if (spec.precision >= 0 && spec.precision < shown) shown = spec.precision;
    spec.precision = -1;
    spec.Build(fmt, sizeof fmt, ".*", 's', false);
    return o.Print(fmt, shown, arg.s.data() ? arg.s.data() : "");
}

// Prints ARG, already checked against the conversion, through snprintf.
bool PrintConversion(Output& o, const Spec& spec, const FormatArg& arg) {
    char fmt[64];
    const char c = spec.conv;
    if (c == 'c') {
        spec.Build(fmt, sizeof fmt, "", 'c', false);
        return o.Print(fmt, static_cast<int>(static_cast<unsigned char>(SignedValue(arg))));
    }
    if (c == 'd' || c == 'i') return PrintSigned(o, spec, arg);
    switch (KindOf(c)) {
        case ConvKind::INTEGER: return PrintUnsigned(o, spec, arg);
        case ConvKind::REAL:
            spec.Build(fmt, sizeof fmt, "", c, true);
            return o.Print(fmt, arg.d);
        case ConvKind::TEXT: return PrintText(o, spec, arg);
        case ConvKind::NONE: break;
    }
    return false;
}

// The conversion text [START, END) inside MARK and '>'.
void PutMarker(Output& o, const char* mark, const char* start, const char* end) {
    o.Put(mark, 2);
    o.Put(start, static_cast<std::size_t>(end - start));
    o.Put(">", 1);
}

}  // namespace

std::size_t FormatChecked(char* out, std::size_t room, const char* format, const FormatArg* args,
                          std::size_t count) {
    Output o{out, room};
    if (room == 0) return 0;
    out[0] = '\0';
    if (format == nullptr) return 0;
    ArgCursor cursor{args, count};
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            const char* q = p;
            while (*q != '\0' && *q != '%') ++q;
            o.Put(p, static_cast<std::size_t>(q - p));
            p = q;
            continue;
        }
        const char* start = p;
        cursor.missing = cursor.bad = false;
        Spec spec;
        p = ParseSpec(p + 1, cursor, spec);
        if (spec.conv == '%') {
            o.Put("%", 1);
            continue;
        }
        const FormatArg* arg = TakeArgument(cursor, KindOf(spec.conv));
        if (arg == nullptr) {
            PutMarker(o, cursor.missing ? FORMAT_MARK_MISSING : FORMAT_MARK_BAD, start, p);
        } else if (!PrintConversion(o, spec, *arg)) {
            PutMarker(o, FORMAT_MARK_BAD, start, p);
        }
    }
    return o.pos;
}

}  // namespace duoplot
