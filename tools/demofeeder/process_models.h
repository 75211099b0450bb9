// process_models.h - the simulated processes of the demo feeder.
//
// Pure functions of time: a centrifugal pump on a test stand (its head,
// efficiency and shaft power over the flow at the current speed, and the
// measured operating point where the pump curve meets the pipe system's
// curve) and a reheating furnace (the temperature along its length, with
// burner swings, cold slabs travelling through and an occasional overheat in
// the soaking zone). A value at or below -1 marks a point without a value.
#pragma once

#include <random>
#include <vector>

namespace demofeeder {

constexpr double kPumpNominalSpeed = 2950.0;  // rpm
constexpr int kPumpCurvePoints = 13;          // flows 0, 10, ... 120 m3/h
constexpr int kFurnacePoints = 25;            // thermocouples at 0, 1, ... 24 m
constexpr double kNoValue = -1.0;             // below every plot's y_min

struct PumpCurves {
    double speed = 0.0;              // rpm
    std::vector<double> flow;        // m3/h, kPumpCurvePoints
    std::vector<double> head;        // m
    std::vector<double> efficiency;  // percent
    std::vector<double> power;       // kW
};

struct OperatingPoint {
    double flow = 0.0;  // m3/h
    double head = 0.0;  // m
};

// Pump speed at time T (seconds): a slow swing between 80 and 100 percent.
double PumpSpeed(double t);

// The pump's curves at SPEED (affinity laws from the nominal-speed curves).
PumpCurves ComputePumpCurves(double speed);

// The measured operating point at time T: the valve sweeps slowly, so the
// point moves along the head curve; RANDOM adds the measurement noise.
OperatingPoint MeasureOperatingPoint(double t, double speed, std::mt19937& random);

// Thermocouple positions along the furnace, m.
std::vector<double> FurnacePositions();

// Temperatures at the thermocouples at time T, degrees C.
std::vector<double> FurnaceProfile(double t, std::mt19937& random);

}  // namespace demofeeder
