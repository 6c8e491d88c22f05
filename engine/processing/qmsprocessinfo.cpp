/*
 * Builds the processing plan from an analysis framework: the constructor only forwards to
 * initialise, which resets the plan and then fills its maps in passes. Mid/side pairs come first
 * and get filters and envelopes numbered by mid ordinal. Every unpaired channel then gets the next
 * filter and two envelopes, a mono layout is patched, and the mid and side spectrum maps are
 * filled. find turns an absent key into -1, which writesOneChannel and channelsWithin use to
 * reject filters with missing entries.
 */
#include "qmsprocessinfo.h"

#include "qmaframework.h"

#include <set>

QMsProcessInfo::QMsProcessInfo(const QMaAnalysisFramework* framework)
{
    initialise(framework);
}

int QMsProcessInfo::find(const Map& map, int key)
{
    const auto found = map.find(key);
    return found == map.end() ? -1 : found->second;
}

void QMsProcessInfo::addLeftAndRightSpectrumIndexByFilter(const QMaAnalysisFramework* framework,
                                                          int channelA, int channelB, int filter)
{
    if (!framework)
        return;
    // Every spectrum is scanned, so a channel with several spectra ends with the index of the last
    // one.
    for (int s = 0; s < framework->numberOfSpectrums(); ++s) {
        const int channel = framework->channelIndex(s);
        if (channelA >= 0 && channel == channelA)
            leftSpectrum[filter] = s;
        if (channelB >= 0 && channel == channelB)
            rightSpectrum[filter] = s;
    }
}

void QMsProcessInfo::initialise(const QMaAnalysisFramework* framework)
{
    if (!framework)
        return;
    // A plan of another layout would leave filters behind that this one
    // does not have.
    *this = QMsProcessInfo();

    inputChannels = outputChannels = framework->numberOfChannelSpectra();
    // Holds both channels of every pair so the second loop skips them; a channel named by two
    // pairs is still skipped once.
    std::set<int> paired;

    // One filter and one envelope per mid/side pair, indexed by its mid
    // ordinal.
    const QMaChannelPair* pairs = framework->midChannelPairs();
    const int pairCount = pairs ? framework->numberOfMidSpectra() : 0;
    for (int k = 0; k < pairCount; ++k) {
        const int a = pairs[k].first;
        const int b = pairs[k].second;
        inputChannelA[k] = outputChannelA[k] = a;
        inputChannelB[k] = outputChannelB[k] = b;
        paired.insert(a);
        paired.insert(b);
        envelopeA[k] = envelopeB[k] = k;
        envelopeSpectrum[k] = framework->spectrumIndexByMidIndex(k);
        addLeftAndRightSpectrumIndexByFilter(framework, a, b, k);
    }

    // Every other channel is a filter of its own: both sides read and write
    // it, each side with an envelope on the channel's spectrum.
    int filter = pairCount;
    // Pair k already uses envelope k, so numbering continues after them: with pairs (0,1) and
    // (2,3) and unpaired channel 4, filter 2 gets envelopes 2 and 3, and filterCount ends at 3,
    // envelopeCount at 4.
    int envelope = pairCount;
    for (int c = 0; c < inputChannels; ++c) {
        if (paired.count(c))
            continue;
        const int spectrum = framework->spectrumIndexByChannelIndex(c);
        envelopeA[filter] = envelope;
        envelopeSpectrum[envelope] = spectrum;
        envelopeB[filter] = envelope + 1;
        envelopeSpectrum[envelope + 1] = spectrum;
        envelope += 2;
        inputChannelA[filter] = inputChannelB[filter] = c;
        outputChannelA[filter] = outputChannelB[filter] = c;
        addLeftAndRightSpectrumIndexByFilter(framework, c, c, filter);
        ++filter;
    }
    filterCount = filter;
    envelopeCount = envelope;

    // Mono: the one channel feeds both sides, which write channels 0 and 1.
    if (outputChannels == 1 && filterCount == 1) {
        outputChannels = 2;
        inputChannelB[0] = inputChannelA[0];
        outputChannelB[0] = outputChannelA[0] + 1;
        const int spectrum = framework->spectrumIndexByChannelIndex(inputChannelA[0]);
        leftSpectrum[0] = rightSpectrum[0] = spectrum;
    }

    for (int s = 0; s < framework->numberOfSpectrums(); ++s) {
        // A negative index marks a spectrum as not mid (or not side); one spectrum with both
        // indices is entered in both maps.
        if (framework->midIndex(s) >= 0)
            midSpectrum[framework->midIndex(s)] = s;
        if (framework->sideIndex(s) >= 0)
            sideSpectrum[framework->sideIndex(s)] = s;
    }
}

bool QMsProcessInfo::writesOneChannel(int filter) const
{
    const int a = find(outputChannelA, filter);
    // A missing entry gives -1 on both sides, and the a >= 0 test keeps two absent entries from
    // counting as a match.
    return a >= 0 && a == find(outputChannelB, filter);
}

bool QMsProcessInfo::channelsWithin(int inputs, int outputs) const
{
    // A missing map entry yields -1 in within, so a filter lacking any of its four channels fails
    // the check.
    if (inputChannels > inputs || outputChannels > outputs)
        return false;
    auto within = [](const Map& map, int filter, int count) {
        const int channel = find(map, filter);
        return channel >= 0 && channel < count;
    };
    for (int f = 0; f < filterCount; ++f) {
        if (!within(inputChannelA, f, inputs) || !within(inputChannelB, f, inputs)
            || !within(outputChannelA, f, outputs) || !within(outputChannelB, f, outputs))
            return false;
    }
    return true;
}
