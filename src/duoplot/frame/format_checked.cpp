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
};

}  // namespace

std::size_t FormatChecked(char* out, std::size_t room, const char* format, const FormatArg* args,
                          std::size_t count) {
    Output o{out, room};
    if (room == 0) return 0;
    out[0] = '\0';
    if (format == nullptr) return 0;
    std::size_t next = 0;  // next argument
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            const char* q = p;
            while (*q != '\0' && *q != '%') ++q;
            o.Put(p, static_cast<std::size_t>(q - p));
            p = q;
            continue;
        }
        const char* start = p++;
        Spec spec;
        bool missing = false;  // a conversion or '*' without its argument
        bool bad = false;      // an argument of the wrong kind, or no valid conversion
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) spec.AddFlag(*p++);
        if (*p == '*') {
            ++p;
            if (next >= count) {
                missing = true;
            } else if (!IsInteger(args[next])) {
                bad = true;
                ++next;
            } else {
                long long w = StarValue(args[next++]);
                if (w < 0) {
                    spec.AddFlag('-');
                    w = w == LLONG_MIN ? LLONG_MAX : -w;
                }
                spec.width = ClampField(w);
            }
        } else {
            long long w = -1;
            while (*p >= '0' && *p <= '9') {
                w = (w < 0 ? 0 : w) * 10 + (*p++ - '0');
                if (w > MAX_FIELD) w = MAX_FIELD;
            }
            spec.width = static_cast<int>(w);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                if (next >= count) {
                    missing = true;
                } else if (!IsInteger(args[next])) {
                    bad = true;
                    ++next;
                } else {
                    const long long v = StarValue(args[next++]);
                    spec.precision = v < 0 ? -1 : ClampField(v);  // negative: as if omitted
                }
            } else {
                long long v = 0;
                while (*p >= '0' && *p <= '9') {
                    v = v * 10 + (*p++ - '0');
                    if (v > MAX_FIELD) v = MAX_FIELD;
                }
                spec.precision = static_cast<int>(v);
            }
        }
        int ln = 0;
        while (*p != '\0' && std::strchr("hljztLq", *p) != nullptr && ln < 2)
            spec.length[ln++] = *p++;
        spec.conv = *p;
        if (*p != '\0') ++p;

        const char c = spec.conv;
        const bool integer_conv = c != '\0' && std::strchr("diouxXc", c) != nullptr;
        const bool real_conv = c != '\0' && std::strchr("fFeEgGaA", c) != nullptr;
        if (c == '%') {
            o.Put("%", 1);
            continue;
        }
        if (!integer_conv && !real_conv && c != 's') bad = true;  // unknown, %n, %p, end of text
        const FormatArg* arg = nullptr;
        if (!bad && !missing) {
            if (next >= count) {
                missing = true;
            } else {
                arg = &args[next++];
                if ((integer_conv && !IsInteger(*arg)) ||
                    (real_conv && arg->kind != FormatArg::REAL) ||
                    (c == 's' && arg->kind != FormatArg::TEXT))
                    bad = true;
            }
        } else if (bad && (integer_conv || real_conv || c == 's') && next < count) {
            ++next;  // a conversion spoilt by its '*' still uses up its own argument
        }
        if (missing || bad) {
            o.Put(missing ? "<?" : "<!", 2);
            o.Put(start, static_cast<std::size_t>(p - start));
            o.Put(">", 1);
            continue;
        }

        char fmt[64];
        bool ok = true;
        const bool hh = std::strcmp(spec.length, "hh") == 0;
        const bool h = std::strcmp(spec.length, "h") == 0;
        const bool wide = spec.length[0] != '\0' && !hh && !h;  // l, ll, j, z, t, q, L
        if (c == 'c') {
            long long v = arg->kind == FormatArg::SIGNED ? arg->i : static_cast<long long>(arg->u);
            spec.Build(fmt, sizeof fmt, "", 'c', false);
            ok = o.Print(fmt, static_cast<int>(static_cast<unsigned char>(v)));
        } else if (c == 'd' || c == 'i') {
            if (arg->kind == FormatArg::UNSIGNED &&
                arg->u > static_cast<unsigned long long>(LLONG_MAX) && !hh && !h) {
                spec.Build(fmt, sizeof fmt, "ll", 'u', true);  // the true value, not a wrapped one
                ok = o.Print(fmt, arg->u);
            } else {
                long long v =
                    arg->kind == FormatArg::SIGNED ? arg->i : static_cast<long long>(arg->u);
                if (hh) v = static_cast<signed char>(v);
                if (h) v = static_cast<short>(v);
                spec.Build(fmt, sizeof fmt, "ll", c, true);
                ok = o.Print(fmt, v);
            }
        } else if (integer_conv) {  // o u x X
            unsigned long long v;
            if (arg->kind == FormatArg::UNSIGNED) {
                v = arg->u;
            } else if (arg->i < 0 && !wide && arg->i >= INT_MIN) {
                v = static_cast<unsigned>(static_cast<int>(arg->i));  // as an int would show
            } else {
                v = static_cast<unsigned long long>(arg->i);
            }
            if (hh) v = static_cast<unsigned char>(v);
            if (h) v = static_cast<unsigned short>(v);
            spec.Build(fmt, sizeof fmt, "ll", c, true);
            ok = o.Print(fmt, v);
        } else if (real_conv) {
            spec.Build(fmt, sizeof fmt, "", c, true);
            ok = o.Print(fmt, arg->d);
        } else {  // s
            const std::size_t len = arg->s.size();
            int shown =
                len > static_cast<std::size_t>(MAX_FIELD) ? MAX_FIELD : static_cast<int>(len);
            if (spec.precision >= 0 && spec.precision < shown) shown = spec.precision;
            const int precision = spec.precision;
            spec.precision = -1;
            spec.Build(fmt, sizeof fmt, ".*", 's', false);
            spec.precision = precision;
            ok = o.Print(fmt, shown, arg->s.data() ? arg->s.data() : "");
        }
        if (!ok) {
            o.Put("<!", 2);
            o.Put(start, static_cast<std::size_t>(p - start));
            o.Put(">", 1);
        }
    }
    return o.pos;
}

}  // namespace duoplot
