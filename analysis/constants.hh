#ifndef FERET_ANALYSIS_CONSTANTS_HH
#define FERET_ANALYSIS_CONSTANTS_HH

// Run constants, compiled in and never changed.

/** Number of slices of the cut-volume profile; a profile row has N + 1 entries. */
constexpr int N = 100;
/** Margin by which the tessellation box exceeds the unit cube on every side. */
constexpr float delta = 0.5f;
/** Periodicity of all three axes of the tessellation box. */
constexpr bool periodic = false;

/** Lower bound of the tessellation box on each axis: -delta formed in single precision. */
constexpr double box_lower = static_cast<double>(-delta);
/** Upper bound of the tessellation box on each axis: 1 + delta formed in single precision. */
constexpr double box_upper = static_cast<double>(1.0f + delta);

#endif
