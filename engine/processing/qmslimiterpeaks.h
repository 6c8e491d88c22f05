// The limiter's inter-sample peak estimate over a run of frames: per frame,
// the largest magnitude of the 4x interpolator's eight outputs (four points
// a quarter sample apart, per channel), as QMsFourTimesOversampler gives
// them frame by frame. The arithmetic, step by step: qmslimiterpeaks.cpp.
#pragma once

#include "qmslimiter.h"

namespace qmslimiter {

// Frames of history the oversampler's taps reach back beyond the newest.
constexpr int DetectionHistory = QMsFourTimesOversampler::IR0_Length - 1;
// Frames whose inter-sample peaks are computed side by side.
constexpr int PeakLanes = 4;

// Inter-sample peak estimates of `frames` frames: x holds frames (A, B) in
// time order, DetectionHistory frames of history first, and PeakLanes - 1
// frames of padding after the last; peaks[i] is the peak of frame
// DetectionHistory + i. peaks has room for `frames` rounded up to a
// multiple of PeakLanes. x is best 64-byte aligned: with 64-byte vectors
// the frames are loaded a cache line at a time.
void interSamplePeaks(const double* x, int frames, double* peaks);

} // namespace qmslimiter
