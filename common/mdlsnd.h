// Module interfaces of the sound-file streams and of the analysis spectrum
// analyser. Hosts create both through the class registry (identifiers in
// mdlinterface.h) and release them with unlock() and destroy().
#pragma once

#include <cstdint>
#include <sndfile.h>

#include "mdlinterface.h"

class MdlInterleavedBuffer;
class MdlWindowFunction;

// A sound file opened for reading or for writing through libsndfile.
// Samples cross the interface as doubles (full scale 1.0) in an interleaved
// buffer that the stream treats as a ring of size() frames. Positions and
// lengths are in frames; the description is libsndfile's own SF_INFO.
// Class name "MdlSndStream" ("MdlSndStreamWave" for the stream handed out
// when libsndfile is missing, whose opens all fail), version 2.
class MdlSndStream : public MdlInterface {
public:
    // Opens a new file with the other stream's description; false for null.
    virtual bool openForWriting(const char* path, const MdlSndStream* other) = 0;
    // Opens a new file with that description; false (nothing opened) when
    // libsndfile refuses the format or the file.
    virtual bool openForWriting(const char* path, const SF_INFO& info) = 0;
    // Opens a file for reading. A failed open leaves errno as the system's
    // reason when the system refused the file or a read of it, else 0 (a
    // file that is not sound).
    virtual bool openForReading(const char* path) = 0;
    // Closes the file; true when one was open and libsndfile reported no
    // error closing it, so a caller does not count a failed close as a
    // finished file. (Samples that could not be written show as a short
    // count from write().)
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    // Fits a libsndfile format code (major type, endianness, subtype) into
    // info.format; answers whether the resulting description is valid.
    virtual bool updateFormat(SF_INFO& info, int32_t format) const = 0;
    // Seeks answer the new position in frames, or -1 when refused.
    virtual int64_t seekAbsolute(int64_t frame) const = 0;
    virtual int64_t seekAbsoluteFromEnd(int64_t frames) const = 0;
    virtual int64_t seekRelative(int64_t frames) const = 0;
    virtual int64_t seekStart() const = 0;
    virtual int64_t seekEnd() const = 0;
    // Current position in frames.
    virtual int64_t tell() const = 0;
    // Reads up to `frames` frames into the buffer from bufferFrame on,
    // wrapping at the buffer's end; bufferFrame moves past the last frame
    // filled. Answers the frames read (fewer at the end of the file, 0 when
    // the buffer has fewer channels than the file or the stream is closed).
    // A read that brings fewer frames than asked leaves errno as the
    // system's reason when a read of the file failed, else 0 (its end).
    virtual int32_t read(MdlInterleavedBuffer* buffer, int32_t& bufferFrame, int32_t frames) const = 0;
    // Writes `frames` frames of the buffer's first channels() channels from
    // bufferFrame on, wrapping likewise; answers the frames written.
    virtual int32_t write(const MdlInterleavedBuffer* buffer, int32_t& bufferFrame, int32_t frames) = 0;
    // The description; all zero while closed.
    virtual const SF_INFO& streamInfo() const = 0;
    // Hz.
    virtual int32_t samplingRate() const = 0;
    // Length in frames as the description gives it.
    virtual int64_t samples() const = 0;
    virtual int32_t channels() const = 0;
    // libsndfile format code.
    virtual int32_t format() const = 0;
    virtual int32_t sections() const = 0;
    virtual bool seekable() const = 0;
    // The major file types libsndfile can write, by index.
    virtual int32_t numberOfSupportedFileTypes() const = 0;
    virtual bool supportedFileTypeInfo(int32_t index, const char*& name, const char*& extension) const = 0;

protected:
    ~MdlSndStream() = default;
};

// Power spectra of one analysis frame of a multichannel ring of samples:
// one per channel and the mid and side spectra of chosen channel pairs, with
// the peak and mean power of each signal over the frame's centre. A frame
// is N = 2^order frames; a spectrum holds bins 0 .. N/2 (bin k at
// k x sampling rate / N) of power per bin relative to full scale squared,
// scaled by 1/N and not corrected for the window's power loss (multiply by
// windowMultiplier() for that). Class name "MdlQuimerSpectrumAnalyser",
// version 1.
class MdlQuimerSpectrumAnalyser : public MdlInterface {
public:
    // Sizes the analyser for 2^order points and `channels` channels with
    // numberOfMaps {first, second} channel pairs (ignored as a whole unless
    // 0 < numberOfMaps <= channels / 2; a pair naming a channel outside
    // 0 .. channels - 1 is not analysed and keeps zero results); peak and
    // mean power are measured over the centre measureLength frames. False
    // only when memory runs out.
    virtual bool initialise(int32_t order, int32_t channels, const int32_t* midSideMaps, int32_t numberOfMaps,
                            int32_t measureLength) = 0;
    // Analyses the N frames of the ring that begin at `frame`; channelMap
    // gives the buffer channel of each analyser channel. `frame` moves to the
    // ring frame after the analysed ones. Answers false; a map entry outside
    // the buffer's channels analyses nothing and leaves `frame` as it was.
    virtual bool process(const MdlInterleavedBuffer* buffer, const int32_t* channelMap, int32_t& frame) = 0;
    // N/2 + 1 powers, or null for an index out of range.
    virtual const double* channelSpectrum(int32_t channel) const = 0;
    virtual const double* midSpectrum(int32_t map) const = 0;
    virtual const double* sideSpectrum(int32_t map) const = 0;
    // Largest and mean squared sample over the frame's centre; an index out
    // of range leaves both unchanged.
    virtual void channelPeakAndMeanPower(int32_t channel, double& peak, double& mean) const = 0;
    virtual void midPeakAndMeanPower(int32_t map, double& peak, double& mean) const = 0;
    virtual void sidePeakAndMeanPower(int32_t map, double& peak, double& mean) const = 0;
    // The copied channel pairs, or null without maps.
    virtual const int32_t* midSideMaps() const = 0;
    virtual int32_t numberOfMidSideMaps() const = 0;
    virtual int32_t numberOfChannels() const = 0;
    // N.
    virtual int32_t sizeLarge() const = 0;
    // N / 2.
    virtual int32_t sizeSmall() const = 0;
    virtual int32_t order() const = 0;
    // The window in use, or null (rectangular).
    virtual MdlWindowFunction* windowFunction() const = 0;
    // Takes a reference on the window and uses it when it is valid for the
    // analyser's order with a mean square in 0.01 .. 1.0; otherwise the
    // analysis runs rectangular.
    virtual void windowFunction(MdlWindowFunction* window) = 0;
    // 1 / mean square of the window in use; 1.0 without one.
    virtual double windowMultiplier() const = 0;

protected:
    ~MdlQuimerSpectrumAnalyser() = default;
};
