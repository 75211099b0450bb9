// curve.cpp - filling the points between samples by the plot's interpolation.
//
// One walk from sample to sample over points 0 .. n of values (S) and
// point_state (F). The walk reads and writes only indexes 0 .. n: every
// index it forms is a sample position, a point between two samples, or a
// point of the lead before the first or the tail after the last sample.
// Index differences are whole numbers converted to double before use; a
// difference "i - p" before the anchor p of a fit is negative, which keeps
// the fitted polynomial's own value there.
#include "engine/curve.h"

#include <cmath>
#include <cstdint>

namespace duoplot {

namespace {

// The arcs square fractions: the power function, as their values are defined.
double Sq(double x) { return std::pow(x, 2.0); }
// The fits square and cube whole index differences (|d| <= 65535): the
// products are exact (below 2^53), so they equal pow(d, 2.0) and
// pow(d, 3.0) bit for bit at a fraction of the cost.
double WholeSq(double d) { return d * d; }
double WholeCube(double d) { return d * d * d; }
double Diff(uint32_t i, uint32_t j) { return static_cast<double>(i) - static_cast<double>(j); }

// The running state of one walk.
struct Walk {
    double* S;
    uint16_t* F;
    uint32_t n;
    uint16_t method;
    bool lead_empty;
    bool tail_empty;
    double empty;
    uint32_t c = 0;  // polynomial fit counter
    uint32_t p = 0;  // start of the previous segment
    uint32_t r = 0;  // anchor of the quadratic
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
};

void FillLinear(Walk& w, uint32_t a, uint32_t b) {
    double* S = w.S;
    const double d = (S[b] - S[a]) / static_cast<double>(b - a);
    for (uint32_t i = a + 1; i < b; ++i) {
        S[i] = S[i - 1] + d;
        w.F[i] = POINT_FILLED;
    }
}

// Two arcs meeting half way; PARABOLIC squares, ROOT takes roots.
void FillArcs(Walk& w, uint32_t a, uint32_t b, bool root) {
    const uint32_t L = b - a;
    if (L < 3) {
        FillLinear(w, a, b);
        return;
    }
    double* S = w.S;
    const double D = S[b] - S[a];
    const double half = static_cast<double>(L) / 2.0;
    const double k = root ? Sq(std::fabs(D / 2.0)) / std::fabs(half)
                          : std::sqrt(std::fabs(D / 2.0)) / std::fabs(half);
    const bool rising = D / static_cast<double>(L) > 0.0;
    const uint32_t last = b - L / 2;
    for (uint32_t j = 1; a + j <= last; ++j) {
        const double jd = static_cast<double>(j);
        const double q = root ? std::sqrt(jd * k) : Sq(jd * k);
        if (rising) {
            S[a + j] = S[a] + q;
            S[b - j] = S[b] - q;
        } else {
            S[a + j] = S[a] - q;
            S[b - j] = S[b] + q;
        }
        w.F[a + j] = POINT_FILLED;
        w.F[b - j] = POINT_FILLED;
    }
}

void FillPolynomial(Walk& w, uint32_t a, uint32_t b) {
    double* S = w.S;
    uint16_t* F = w.F;
    const double L = static_cast<double>(b - a);
    if (w.c <= 1) {
        w.s1 = (S[b] - S[a]) / L;
        w.s0 = S[a] - static_cast<double>(a) * w.s1;
        for (uint32_t i = w.lead_empty ? a : 0; i < b; ++i) {
            if (F[i] == POINT_SAMPLED) continue;
            S[i] = static_cast<double>(i) * w.s1 + w.s0;
            F[i] = POINT_FILLED;
        }
        w.c = 2;
        w.p = a;
        return;
    }
    if (w.c == 2) {
        const uint32_t p = w.p;
        w.s0 = S[p];
        w.s2 = (S[b] - w.s0) / (Diff(b, p) * L) - (S[a] - w.s0) / (Diff(a, p) * L);
        w.s1 = (S[a] - w.s0) / Diff(a, p) - Diff(a, p) * w.s2;
        for (uint32_t i = w.lead_empty ? p : 0; i < b; ++i) {
            if (F[i] == POINT_SAMPLED) continue;
            const double x = Diff(i, p);
            S[i] = w.s0 + w.s1 * x + w.s2 * WholeSq(x);
            F[i] = POINT_FILLED;
        }
        w.c = 3;
        w.r = p;
        w.p = a;
        return;
    }
    // A cubic from the anchor r = p - 1, one point before the previous
    // segment, with the slope there, through S[a] and a guide point.
    w.c = 4;
    const uint32_t r = w.p - 1;  // p >= 1: it starts the second segment or later
    uint32_t m = b;
    if (b - a > 2) {
        m = a + (2 * (b - a)) / 3;
        S[m] = S[a] + Diff(m, a) * (S[b] - S[a]) / L;
    }
    const double t0 = S[r];
    // At anchor 0 there is no point before it: the slope is taken as 0.
    const double t1 = r == 0 ? 0.0 : S[r] - S[r - 1];
    const double A = (S[a] - t0 - Diff(a, r) * t1) / WholeSq(Diff(a, r));
    const double B = (S[m] - t0 - Diff(m, r) * t1) / WholeSq(Diff(m, r));
    const double t3 = (B - A) / Diff(m, a);
    const double t2 = A - Diff(a, r) * t3;
    for (uint32_t i = r + 2; i < b; ++i) {
        if (F[i] == POINT_SAMPLED) continue;
        const double x = Diff(i, r);
        S[i] = t0 + t1 * x + t2 * WholeSq(x) + t3 * WholeCube(x);
        F[i] = POINT_FILLED;
    }
    w.p = a;
}

void FillSegment(Walk& w, uint32_t a, uint32_t b) {
    switch (w.method) {
    case INTERP_LINEAR: FillLinear(w, a, b); break;
    case INTERP_PARABOLIC: FillArcs(w, a, b, false); break;
    case INTERP_ROOT: FillArcs(w, a, b, true); break;
    case INTERP_POLYNOMIAL: FillPolynomial(w, a, b); break;
    case INTERP_HOLD:
        for (uint32_t i = a + 1; i < b; ++i) { w.S[i] = w.S[a]; w.F[i] = POINT_FILLED; }
        break;
    case INTERP_NEXT:
        for (uint32_t i = a + 1; i < b; ++i) { w.S[i] = w.S[b]; w.F[i] = POINT_FILLED; }
        break;
    default: break;
    }
}

void EmptyFrom(Walk& w, uint32_t first) {
    for (uint32_t i = first; i <= w.n; ++i) w.F[i] = POINT_EMPTY;
}

// Points a + 1 .. n after the last sample a (a < n).
void FillTail(Walk& w, uint32_t a) {
    double* S = w.S;
    uint16_t* F = w.F;
    const uint32_t n = w.n;
    switch (w.method) {
    case INTERP_LINEAR:
    case INTERP_PARABOLIC:
    case INTERP_ROOT:
    case INTERP_HOLD:
    case INTERP_NEXT:
        if (w.tail_empty) {
            S[a + 1] = w.empty;
            F[a + 1] = POINT_EMPTY;
        } else {
            S[a + 1] = S[a];
            F[a + 1] = POINT_FILLED;
        }
        for (uint32_t i = a + 2; i <= n; ++i) {
            S[i] = S[i - 1];
            F[i] = F[i - 1];
        }
        return;
    case INTERP_POLYNOMIAL:
        break;
    default:
        return;
    }
    if (w.c <= 1) {
        if (w.tail_empty) { EmptyFrom(w, a + 1); return; }
        for (uint32_t i = a + 1; i <= n; ++i) { S[i] = S[i - 1]; F[i] = POINT_FILLED; }
    } else if (w.c == 2) {
        if (w.tail_empty) { EmptyFrom(w, a + 1); return; }
        for (uint32_t i = a + 1; i <= n; ++i) {
            S[i] = static_cast<double>(i) * w.s1 + w.s0;
            F[i] = POINT_FILLED;
        }
    } else if (w.c == 3) {
        if (w.tail_empty) { EmptyFrom(w, a + 1); return; }
        for (uint32_t i = a + 1; i <= n; ++i) {
            const double x = Diff(i, w.r);
            S[i] = w.s0 + w.s1 * x + w.s2 * WholeSq(x);
            F[i] = POINT_FILLED;
        }
    } else {
        // A quadratic from p, the start of the last segment (p >= 2 here),
        // with the slope at p, through S[a].
        const uint32_t p = w.p;
        const double u0 = S[p];
        const double u1 = S[p] - S[p - 1];
        const double u2 = (S[a] - u0 - Diff(a, p) * u1) / WholeSq(Diff(a, p));
        const uint32_t last = w.tail_empty ? a - 1 : n;
        for (uint32_t i = p + 1; i <= last; ++i) {
            if (F[i] == POINT_SAMPLED) continue;
            const double x = Diff(i, p);
            S[i] = u0 + u1 * x + u2 * WholeSq(x);
            F[i] = POINT_FILLED;
        }
        if (w.tail_empty) EmptyFrom(w, a + 1);
    }
}

}  // namespace

int ComputeCurve(PlotDef& plot) {
    if (plot.intpol == 0 || plot.values == nullptr || plot.point_state == nullptr) return 0;
    const uint16_t ext = plot.intpol & 0x00FF;
    Walk w{plot.values, plot.point_state, plot.divisions, static_cast<uint16_t>(plot.intpol & 0xFF00),
           ext == EXTEND_NONE || ext == EXTEND_AFTER, ext == EXTEND_NONE || ext == EXTEND_BEFORE,
           EmptyValue(plot)};
    double* S = w.S;
    uint16_t* F = w.F;
    const uint32_t n = w.n;
    uint32_t a = 0;
    uint32_t b = 1;
    for (;;) {
        if (b > n) return 0;
        while (b <= n && F[b] != POINT_SAMPLED) ++b;
        if (a == 0 && F[0] != POINT_SAMPLED) {
            if (b > n) {  // no sample at all
                for (uint32_t i = 0; i <= n; ++i) F[i] = POINT_EMPTY;
                return 0;
            }
            if (w.lead_empty) {
                S[0] = w.empty;
                F[0] = POINT_EMPTY;
            } else {
                S[0] = S[b];
                F[0] = POINT_FILLED;
            }
            for (uint32_t i = 1; i < b; ++i) {
                S[i] = S[i - 1];
                F[i] = F[i - 1];
            }
            a = b;
            b = b + 1;
            ++w.c;
            continue;
        }
        if (b > n) {
            FillTail(w, a);
            return 0;
        }
        FillSegment(w, a, b);
        a = b;
        b = b + 1;
    }
}

}  // namespace duoplot
