// The demo session a newcomer opens on the first run: a short generated
// stereo piece, its analysis, and a filter with an equaliser curve on each
// of three time segments, saved and realised into the ".qmfr" that the
// player opens with the piece. Made with the analysis framework and the
// filter plan, in a folder of the user's data; a complete session found
// there is reused as it is.
#pragma once

#include <string>

class QMDemoSession {
public:
    // Length of the piece (s), its rate (Hz) and the time steps (counted
    // from 0, 0.05 s each) at which its segments begin.
    static constexpr double Seconds = 12.0;
    static constexpr int Rate = 44100;
    static constexpr int SegmentStarts[2] = {80, 160};

    explicit QMDemoSession(const std::string& folder);

    // The piece (".wav") and the filter realisation (".qmfr") to open.
    const std::string& audio() const { return audio_; }
    const std::string& realisation() const { return realisation_; }

    // Both files are there and the realisation file reads.
    bool complete() const;
    // Makes the session afresh in the folder (created when missing),
    // removing what an interrupted run left. False with a reason when a
    // step fails.
    bool make(std::string& reason) const;

    // The curve (dB) of segment 0, 1 or 2 at a frequency (Hz).
    static double curve(int segment, double frequency);

private:
    bool writePiece(std::string& reason) const;
    bool analyse(std::string& reason) const;
    bool design(std::string& reason) const;
    void removeLeftovers() const;

    std::string folder_;
    std::string audio_;
    std::string filter_;
    std::string realisation_;
};
