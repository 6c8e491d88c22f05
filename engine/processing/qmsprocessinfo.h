// The processing plan of a channel layout: which two-channel filters the
// chain runs, the input and output channels of each filter's sides A and B,
// the spectra (left, right, mid, side) that feed each filter's response
// design, and the gain envelopes of each filter with the spectrum each
// envelope follows.
//
// Every mid/side pair of the layout becomes one filter (its index is the
// pair's mid ordinal) with one envelope for both sides; every other channel
// becomes a filter of its own whose two sides read and write that channel,
// with two envelopes on its spectrum; a mono layout becomes one filter that
// reads the channel on both sides and writes channels 0 and 1.
//
// Channels are channel ordinals (0-based among the layout's channel
// spectra); spectra are the framework's spectrum indices.
#pragma once

#include <map>

class QMaAnalysisFramework;

class QMsProcessInfo {
public:
    using Map = std::map<int, int>;

    // Empty plan; built from the framework when it is not null.
    explicit QMsProcessInfo(const QMaAnalysisFramework* framework = nullptr);
    QMsProcessInfo(const QMsProcessInfo& other) = default;
    QMsProcessInfo& operator=(const QMsProcessInfo& other) = default;
    virtual ~QMsProcessInfo() = default;

    // Builds the plan of the framework's layout afresh, dropping whatever an
    // earlier layout left; a null framework leaves the plan unchanged.
    void initialise(const QMaAnalysisFramework* framework);

    // The value under key, or -1 when the key is absent.
    static int find(const Map& map, int key);

    // Sets the left (right) spectrum of the filter to every spectrum whose
    // channel is channelA (channelB), the last match winning; a negative
    // channel sets nothing.
    void addLeftAndRightSpectrumIndexByFilter(const QMaAnalysisFramework* framework, int channelA,
                                              int channelB, int filter);

    // True when both sides of the filter write one and the same channel: a
    // channel outside any pair, to be processed once rather than summed
    // from both sides.
    bool writesOneChannel(int filter) const;
    // True when every filter reads channels 0 .. inputs - 1 and writes
    // channels 0 .. outputs - 1, and the plan's own channel counts fit
    // them; a processor checks its buffers (and meter slots) with it before
    // running the plan.
    bool channelsWithin(int inputs, int outputs) const;

    int filterCount = 0;
    int envelopeCount = 0;
    int inputChannels = 0;
    int outputChannels = 0;   // 2 for a mono layout, else inputChannels

    Map inputChannelA;       // filter -> input channel of side A
    Map inputChannelB;       // filter -> input channel of side B
    Map outputChannelA;      // filter -> output channel of side A
    Map outputChannelB;      // filter -> output channel of side B
    Map leftSpectrum;        // filter -> spectrum of side A's input channel
    Map rightSpectrum;       // filter -> spectrum of side B's input channel
    Map midSpectrum;         // mid ordinal (= filter of a pair) -> mid spectrum
    Map sideSpectrum;        // side ordinal (= filter of a pair) -> side spectrum
    Map envelopeA;           // filter -> envelope of side A
    Map envelopeB;           // filter -> envelope of side B
    Map envelopeSpectrum;    // envelope -> spectrum whose dynamics it follows
};
