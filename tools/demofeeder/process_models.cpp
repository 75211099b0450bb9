// process_models.cpp - the simulated processes of the demo feeder.
#include "process_models.h"

#include <algorithm>
#include <cmath>

namespace demofeeder {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Nominal-speed curves of the pump, flow q in m3/h.
double NominalHead(double q) {
    return 52.0 - 0.0024 * q * q;
}
double NominalEfficiency(double q) {
    const double best = 78.0;  // flow at the best efficiency point
    const double e = 82.0 * (1.0 - std::pow((q - best) / best, 2.0));
    return std::max(e, 0.0);
}
double NominalPower(double q) {
    return 4.5 + 0.115 * q - 0.00055 * q * q;
}

double Gauss(double x, double centre, double width) {
    const double d = (x - centre) / width;
    return std::exp(-0.5 * d * d);
}

}  // namespace

double PumpSpeed(double t) {
    return kPumpNominalSpeed * (0.9 + 0.1 * std::sin(2.0 * kPi * t / 90.0));
}

PumpCurves ComputePumpCurves(double speed) {
    PumpCurves curves;
    curves.speed = speed;
    const double s = speed / kPumpNominalSpeed;
    for (int i = 0; i < kPumpCurvePoints; ++i) {
        const double q = 10.0 * i;
        const double head = s * s * NominalHead(q / s);
        curves.flow.push_back(q);
        curves.head.push_back(head > 0.0 ? head : kNoValue);
        curves.efficiency.push_back(head > 0.0 ? NominalEfficiency(q / s) : kNoValue);
        curves.power.push_back(head > 0.0 ? s * s * s * NominalPower(q / s) : kNoValue);
    }
    return curves;
}

OperatingPoint MeasureOperatingPoint(double t, double speed, std::mt19937& random) {
    const double s = speed / kPumpNominalSpeed;
    // Pipe system: static head plus friction; the valve sweeps its opening.
    const double static_head = 12.0;
    const double friction = 0.0045 + 0.0035 * std::sin(2.0 * kPi * t / 37.0);
    const double q = std::sqrt(std::max(52.0 * s * s - static_head, 0.0) / (0.0024 + friction));
    std::normal_distribution<double> flow_noise(0.0, 0.6);
    std::normal_distribution<double> head_noise(0.0, 0.4);
    return {std::clamp(q + flow_noise(random), 0.0, 120.0),
            static_head + friction * q * q + head_noise(random)};
}

std::vector<double> FurnacePositions() {
    std::vector<double> x;
    for (int i = 0; i < kFurnacePoints; ++i) x.push_back(static_cast<double>(i));
    return x;
}

std::vector<double> FurnaceProfile(double t, std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, 2.5);
    std::vector<double> temperature;
    for (int i = 0; i < kFurnacePoints; ++i) {
        const double x = i;
        // Recuperation and preheating up to 6 m, heating to 14 m, soaking to
        // 20 m, then the discharge end cools slightly.
        double base;
        if (x < 6.0) {
            base = 420.0 + (1020.0 - 420.0) * x / 6.0;
        } else if (x < 14.0) {
            base = 1020.0 + (1245.0 - 1020.0) * (x - 6.0) / 8.0;
        } else if (x < 20.0) {
            base = 1245.0;
        } else {
            base = 1245.0 - 12.0 * (x - 20.0);
        }
        // Burner control swings, a little out of phase from zone to zone.
        const double zone = std::floor(x / 4.0);
        base += 9.0 * std::sin(2.0 * kPi * t / 7.0 + zone * 0.9);
        // A cold slab is charged every 20 s and travels at 0.6 m/s.
        const double slab = std::fmod(t, 20.0) * 0.6;
        base -= 140.0 * Gauss(x, slab, 1.2) * std::exp(-slab / 14.0);
        // Every minute the soaking zone overshoots for about 10 s.
        const double phase = std::fmod(t, 60.0);
        if (phase > 40.0 && phase < 52.0)
            base += 70.0 * std::sin(kPi * (phase - 40.0) / 12.0) * Gauss(x, 17.0, 2.0);
        temperature.push_back(base + noise(random));
    }
    return temperature;
}

}  // namespace demofeeder
