// Fixtures of the response-design tests and benchmarks: module buffers,
// synthetic spectral curves on a real band layout (levels in dB given as a
// function of the band centre in Hz), and the magnitude spectrum of a
// designed response through the module's FFT.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "mdldsp.h"
#include "qmafixtures.h"
#include "qmarecords.h"

namespace qmsresponse {

using qmafixture::Ref;

inline dsptest::Held<MdlInterleavedBuffer> buffer(int channels, int frames)
{
    auto b = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    if (b && b->initialise(channels, frames))
        b->reset();
    return b;
}

inline double& at(MdlInterleavedBuffer* b, int channel, int frame)
{
    return b->writeBuffer(channel)[int64_t{frame} * b->alignment()];
}

inline double at(const MdlInterleavedBuffer* b, int channel, int frame)
{
    return b->readBuffer(channel)[int64_t{frame} * b->alignment()];
}

// A record of the stereo layout at the rate whose band levels follow level(f).
inline Ref<QMaSpectrumRecord> curve(QMaAnalysisFramework* framework, const std::function<double(double)>& level)
{
    Ref<QMaSpectrumRecord> record(new QMaSpectrumRecord(framework, 0.0));
    for (int band = 0; band < record->numberOfBands(); ++band) {
        double centre = 0.0, value = 0.0;
        record->band_dB(band, centre, value);
        record->bandMagnitude_dB(band, level(centre));
    }
    return record;
}

// |X[k]| for k = 0 .. n/2 of the n samples of channel 0 from offset.
inline std::vector<double> magnitudes(const MdlInterleavedBuffer* b, int offset, int n)
{
    auto fft = qmafixture::create<MdlFourierTransform>(MdlFourierTransformClassId, 1);
    int order = 0;
    while ((1 << order) < n)
        ++order;
    std::vector<double> result;
    if (!fft || !fft->initialise(order))
        return result;
    OsiComplex* x = fft->writeArray();
    for (int i = 0; i < n; ++i)
        x[i] = OsiComplex(at(b, 0, offset + i), 0.0);
    fft->fft(1.0);
    for (int k = 0; k <= n / 2; ++k)
        result.push_back(std::sqrt(norm(x[k])));
    return result;
}

inline double dB(double gain)
{
    return 20.0 * std::log10(std::max(gain, 1e-30));
}

} // namespace qmsresponse
