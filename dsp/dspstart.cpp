/*
 * Registers the module's class records with one function, which builds a record per class as a
 * function-local static: the buffer, the Fourier transform, five windows, the spectrum analysers,
 * three FIR filters, five weightings and the sound stream. Each record takes its class identifier
 * and a version, and the sound stream alone uses its own record class, whose creation chooses the
 * stream at run time.
 */
#include "dspstart.h"

#include "dspanalyser.h"
#include "dspbuffer.h"
#include "dspfir.h"
#include "dspfourier.h"
#include "dspganalyser.h"
#include "dspsndfile.h"
#include "dspweigh.h"
#include "dspwindow.h"
#include "mdlinterface.h"

// A later call finds every static already built and constructs nothing again; concurrent first
// calls are serialized by the language's static initialization.
void dspStartRegisterClassRecords()
{
    // One line per class, in the order of the class table, e.g.
    //   static OsiClassRecord<OsiInterleavedBuffer>
    //       MdlInterleavedBufferMdlInterleavedBufferVerClass(MdlInterleavedBufferClassId, 1);
    // Function-local statics: constructed on the first call, in this order,
    // whatever the link order of the library's units.
    static OsiClassRecord<OsiInterleavedBuffer> MdlInterleavedBufferMdlInterleavedBufferVerClass(
        MdlInterleavedBufferClassId, 1);
    static OsiClassRecord<OsiFourierTransform> MdlFourierTransformMdlFourierTransformVerClass(
        MdlFourierTransformClassId, 1);
    // The five window classes, each registered at version 1 under its own identifier.
    static OsiClassRecord<OsiBartlettWindow> MdlBartlettWindowMdlBartlettWindowVerClass(MdlBartlettWindowClassId, 1);
    static OsiClassRecord<OsiBlackmanWindow> MdlBlackmanWindowMdlBlackmanWindowVerClass(MdlBlackmanWindowClassId, 1);
    static OsiClassRecord<OsiHammingWindow> MdlHammingWindowMdlHammingWindowVerClass(MdlHammingWindowClassId, 1);
    static OsiClassRecord<OsiHanningWindow> MdlHanningWindowMdlHanningWindowVerClass(MdlHanningWindowClassId, 1);
    static OsiClassRecord<OsiCustomWindow> MdlCustomWindowMdlCustomWindowVerClass(MdlCustomWindowClassId, 1);
    static OsiClassRecord<OsiSpectrumAnalyserBuffer> MdlSpectrumAnalyserBufferMdlSpectrumAnalyserBufferVerClass(
        MdlSpectrumAnalyserBufferClassId, 1);
    static OsiClassRecord<OsiSpectrumAnalyser> MdlSpectrumAnalyserMdlSpectrumAnalyserVerClass(
        MdlSpectrumAnalyserClassId, 1);
    static OsiClassRecord<OsiTwoChannelFIR_Filter> MdlTwoChannelFIR_FilterMdlTwoChannelFIR_FilterVerClass(
        MdlTwoChannelFIR_FilterClassId, 1);
    static OsiClassRecord<OsiGeneralisedTwoChannelFIR_Filter>
        MdlGeneralisedTwoChannelFIR_FilterMdlGeneralisedTwoChannelFIR_FilterVerClass(
            MdlGeneralisedTwoChannelFIR_FilterClassId, 1);
    static OsiClassRecord<OsiCrossCoupledFIR_Filter> MdlCrossCoupledFIR_FilterMdlCrossCoupledFIR_FilterVerClass(
        MdlCrossCoupledFIR_FilterClassId, 1);
    // The five weighting classes, the null weighting among them, likewise at version 1.
    static OsiClassRecord<OsiNull_Weighting> MdlNull_WeightingMdlNull_WeightingVerClass(MdlNull_WeightingClassId, 1);
    static OsiClassRecord<OsiA_Weighting> MdlA_WeightingMdlA_WeightingVerClass(MdlA_WeightingClassId, 1);
    static OsiClassRecord<OsiB_Weighting> MdlB_WeightingMdlB_WeightingVerClass(MdlB_WeightingClassId, 1);
    static OsiClassRecord<OsiC_Weighting> MdlC_WeightingMdlC_WeightingVerClass(MdlC_WeightingClassId, 1);
    static OsiClassRecord<OsiF_Weighting> MdlF_WeightingMdlF_WeightingVerClass(MdlF_WeightingClassId, 1);
    static OsiClassRecord<OsiQuimerSpectrumAnalyser> MdlQuimerSpectrumAnalyserMdlQuimerSpectrumAnalyserVerClass(
        MdlQuimerSpectrumAnalyserClassId, 1);
    // Version 2 matches OsdSndStreamBase::classVersion; this record's create loads libsndfile and
    // hands out OsdSndStream, or the inert OsdSndStreamWave while loading fails.
    static MdlSndStream2Class InstMdlSndStream2OsdSndStream(MdlSndStreamClassId, 2);
}
