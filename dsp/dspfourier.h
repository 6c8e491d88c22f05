// OsiFourierTransform, the module's complex radix-2 FFT (see
// MdlFourierTransform), and OsiWeightTable, the twiddle and bit-reversal
// tables it shares with every other transform of the same order.
#pragma once

#include <cstdint>

#include "mdldsp.h"
#include "modmain.h"

// A hold on the process-wide tables of one order (0 to 17): the weights
// W[k] = e^(-i k pi / (N/2)) for k < N/2 (followed by the weights of every
// lower order, the kernels' stage table), the swap table, for each index its
// bit-reversed partner when that is not below it, else -1, and the same
// permutation as a list of pairs for the kernels. Built by the first hold of
// an order, freed with its last; order 0 has no tables.
class OsiWeightTable {
public:
    static constexpr int32_t Orders = 18;

    // Orders outside 0 to 17 hold nothing, like order 0.
    explicit OsiWeightTable(int32_t order = 0);
    OsiWeightTable(const OsiWeightTable& other);
    OsiWeightTable& operator=(const OsiWeightTable& other);
    virtual ~OsiWeightTable();

    int32_t order() const { return order_; }
    // Null for order 0 and when the tables could not be allocated.
    const OsiComplex* weights() const { return weights_; }
    const int32_t* swapTable() const { return swapTable_; }
    const int32_t* swapPairs() const { return swapPairs_; }

    // Class-wide tables by order, guarded by Lock (a spin lock). Transforms
    // only read a table while they hold its order.
    static OsiComplex* Weights[Orders];
    static int32_t* SwapTable[Orders];
    static int32_t* SwapPairs[Orders];
    static int32_t OrderUsage[Orders];
    static int32_t Lock;

private:
    // Both run under Lock. The hold records the table pointers while it
    // takes its order, so a transform never reads the class-wide arrays
    // while another thread may change them.
    static void takeOrder(int32_t order);
    static void dropOrder(int32_t order);
    void hold(int32_t order);

    int32_t order_ = 0;
    const OsiComplex* weights_ = nullptr;
    const int32_t* swapTable_ = nullptr;
    const int32_t* swapPairs_ = nullptr;
};

class OsiFourierTransform : public OsiModuleObject<MdlFourierTransform> {
public:
    // Transform orders the weight tables cover.
    static constexpr int32_t MaximumOrder = OsiWeightTable::Orders - 1;

    OsiFourierTransform() = default;
    // initialise(order); a refused order or short memory leaves it empty.
    explicit OsiFourierTransform(int32_t order);
    // Same order, its own copy of the array, one more hold on the tables.
    OsiFourierTransform(const OsiFourierTransform& other);
    OsiFourierTransform& operator=(const OsiFourierTransform&) = delete;
    ~OsiFourierTransform() override;

    const char* className() const override { return "MdlFourierTransform"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override;

    MdlFourierTransform* create() const override;
    bool initialise(int32_t order) override;
    int32_t size() const override { return size_; }
    int32_t order() const override { return order_; }
    void moduloTwoScale(int32_t k) override;
    void reset() override;
    MdlFourierTransform* fftFrom(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB,
                                 double scale, int32_t zeros) override;
    MdlFourierTransform* fftTo(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                               double scale) override;
    MdlFourierTransform* fft(MdlInterleavedBuffer* target, int32_t targetA, int32_t targetB,
                             const MdlInterleavedBuffer* source, int32_t sourceA, int32_t sourceB,
                             double scale) override;
    MdlFourierTransform* fft(double scale) override;
    MdlFourierTransform* ifftFrom(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB,
                                  double scale, int32_t zeros) override;
    MdlFourierTransform* ifftTo(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                                double scale) override;
    MdlFourierTransform* ifft(double scale) override;
    const OsiComplex* readArray() const override { return data_; }
    OsiComplex* writeArray() override { return data_; }
    MdlFourierTransform* conjugate() override;
    MdlFourierTransform* ifft(MdlInterleavedBuffer* target, int32_t targetA, int32_t targetB,
                              const MdlInterleavedBuffer* source, int32_t sourceA, int32_t sourceB,
                              double scale) override;

    // Block convolution that works on spectra bin by bin needs no natural
    // order: these leave the spectrum in bit-reversed order (as the stages
    // make it), unscaled, and take it back from there.
    // fftFrom without the reordering and the scale.
    void fftFromToBitReversed(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB,
                              int32_t zeros);
    // fft(1.0) without the reordering.
    void fftToBitReversed();
    // The unscaled inverse of an array in bit-reversed order, in place, into
    // natural order.
    void ifftFromBitReversed();

private:
    void release();
    void inPlace(double scale, bool inverse);
    void load(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB, int32_t zeros, bool inverse);
    void store(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB, double scale) const;

    int32_t size_ = 0;
    int32_t order_ = 0;
    OsiComplex* data_ = nullptr;
    // The second array of the self-sorting in-place transforms, for orders
    // up to FftSortedMaxOrder (null above).
    OsiComplex* scratch_ = nullptr;
    OsiWeightTable weights_;
};
