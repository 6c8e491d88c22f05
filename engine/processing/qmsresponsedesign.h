// The step every design of a response set repeats: two responses of N
// samples from two magnitude sections of the work buffer, linear or minimum
// phase, combined into the response buffer at two offsets. One designer
// serves all passes of a design, so the transforms and the minimum-phase
// scratch buffer are made once.
#pragma once

#include "qmsfilterdesign.h"

class QMsResponsePairDesigner {
public:
    QMsResponsePairDesigner(MdlInterleavedBuffer* responses, const MdlInterleavedBuffer* magnitudes, int length,
                            bool minimumPhase)
        : responses_(responses), magnitudes_(magnitudes), length_(length), minimumPhase_(minimumPhase)
    {
    }

    // Frame of magnitude section j (N/2 + 1 bins each).
    int section(int j) const { return j * (length_ / 2 + 1); }

    // Sections first and first + 1 into the responses at offset1 and offset2.
    bool design(int first, int offset1, int offset2, OsiOppMode mode)
    {
        if (minimumPhase_)
            return minimum_.create(responses_, 0, offset1, responses_, 0, offset2, magnitudes_, section(first),
                                   magnitudes_, section(first + 1), length_, mode, 0);
        return linear_.create(responses_, 0, offset1, responses_, 0, offset2, magnitudes_, section(first),
                              magnitudes_, section(first + 1), length_, mode);
    }

private:
    MdlInterleavedBuffer* responses_;
    const MdlInterleavedBuffer* magnitudes_;
    int length_;
    bool minimumPhase_;
    QMsCreateLinearPhaseFilter linear_;
    QMsCreateMinimumPhaseFilter minimum_;
};
