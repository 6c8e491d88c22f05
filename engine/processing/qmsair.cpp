#include "qmsair.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// ln(10) / 20: a level in dB times this is the natural log of the gain.
constexpr double DbToLogGain = 0.11512925464970228;

// Standard deviation in dB of the random gain per unit of air.
constexpr double DbPerAirUnit = 0.07;

constexpr double MaximumLevel = 100.0;

// Offset that keeps ln(f) finite at 0 Hz.
constexpr double FrequencyOffset = 0.001;

std::once_flag splineOnce;

} // namespace

const double QMsAmbianceDeviate::QMsInterpolator::FIR_Taps[NumberOfTaps] = {
    0.030440124, 0.003355213, -0.114816911, -0.072179166, 0.340668716, 0.812532023,
    0.812532023, 0.340668716, -0.072179166, -0.114816911, 0.003355213, 0.030440124,
};

const uint32_t QMsAmbianceDeviate::SeedMasks[NumberOfSources] = {
    0xadcc841u, 0x7231845cu, 0x30d661du, 0x3af22ee6u,
};

OsiCubicSplineInterpolator QMsAmbianceDeviate::ResponseSpline;
std::atomic<bool> QMsAmbianceDeviate::SplineInitialised{false};

QMsAmbianceDeviate::QMsInterpolator::QMsInterpolator(Callback callback_, void* user_,
                                                     QMsInterpolator* input_)
    : input(input_), callback(callback_), user(user_)
{
}

QMsAmbianceDeviate::QMsInterpolator::~QMsInterpolator() = default;

void QMsAmbianceDeviate::QMsInterpolator::nextInput()
{
    double v = 0.0;
    if (input)
        v = input->next();
    else if (callback)
        v = callback(user);
    ring[index] = v;
    index = (index + 1) % BufferSize;
}

double QMsAmbianceDeviate::QMsInterpolator::next()
{
    ++counter;
    if (counter & 1)
        nextInput();
    // Phase 1 right after a new input, phase 0 on the call after it.
    const int phase = counter & 1;
    // j = 0 reads the oldest value (the slot the next input overwrites),
    // j = 1 the newest, then back in time to the second oldest.
    double sum = 0.0;
    for (int j = 0; j < BufferSize; ++j)
        sum += FIR_Taps[phase + 2 * j] * ring[(index - j + BufferSize) % BufferSize];
    return sum;
}

void QMsAmbianceDeviate::QMsInterpolator::initialiseBuffer()
{
    for (int i = 0; i < BufferSize; ++i)
        nextInput();
}

QMsAmbianceDeviate::QMsAmbianceDeviate(double level_, int size, uint32_t seed)
    : normal(1.0, 0.0, seed)
{
    int order = 0;
    if (size >= 2) {
        for (int64_t span = 1; span < size; span *= 2)
            ++order;
    }
    // Written so that a NaN level becomes 0.
    level = std::min(MaximumLevel, std::max(0.0, level_));
    initialise(order);
    initialiseSpline();
    factor = level * DbPerAirUnit;
}

QMsAmbianceDeviate::~QMsAmbianceDeviate() = default;

void QMsAmbianceDeviate::initialise(int order)
{
    head.reset();
    stages = std::max(0, order);
    for (int i = 0; i < stages; ++i)
        head = std::make_unique<QMsInterpolator>(&deviateCallback, this, head.release());
    // Fills the last stage's ring; inner rings fill as they are pulled.
    if (head)
        head->initialiseBuffer();
}

bool QMsAmbianceDeviate::initialiseSpline()
{
    bool built = false;
    std::call_once(splineOnce, [&built] {
        OsiSplineVector knots(3);
        knots.x[0] = 6.551080335043404;   // ln 700
        knots.y[0] = 1.0;
        knots.x[1] = 8.229511118964457;   // ln 3750
        knots.y[1] = 0.8913;
        knots.x[2] = 9.903487552536127;   // ln 20000
        knots.y[2] = 0.7943;
        ResponseSpline.initialise(OsiCubicSplineFlatEnded, knots.n, &OsiSplineVector::initCallback,
                                  &knots);
        SplineInitialised.store(true, std::memory_order_release);
        built = true;
    });
    return built;
}

double QMsAmbianceDeviate::deviateCallback(void* deviate)
{
    return static_cast<QMsAmbianceDeviate*>(deviate)->normal.deviate();
}

int QMsAmbianceDeviate::binsPerDeviate(int length, double samplingFrequency)
{
    const double divisor = std::trunc(samplingFrequency * 0.1);
    if (!(divisor >= 1.0))
        return -1;
    if (divisor > static_cast<double>(length))
        return 0;
    return length / static_cast<int>(divisor);
}

double QMsAmbianceDeviate::draw()
{
    return head ? head->next() : normal.deviate();
}

double QMsAmbianceDeviate::gain(double frequency, OsiCubicSplineContext& context)
{
    const double v = draw();
    if (factor == 0.0)
        return 1.0;
    const double x = std::log(frequency + FrequencyOffset);
    ResponseSpline.findContext(x, context);
    const double scale = ResponseSpline.evaluateContext(x, context);
    return std::exp(v * factor * scale * DbToLogGain);
}
