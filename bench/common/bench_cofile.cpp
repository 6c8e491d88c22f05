// Throughput of the typed file stream (native, byte-swapped and resized
// values) and of nested records through the structured file container.
// Figures are MB/s of file bytes moved through stdio (page cache, no sync).
#include "cofile.h"
#include "costructuredfile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One million values go into each file, so a pass over doubles moves Values times 8, which is
// 8,000,000 bytes.
constexpr int Values = 1000000;

// Gives a stream the format of a foreign writer: it reads a size header from
// a scratch file, and the format outlives the close.
bool adoptHeader(OsiFileStream& stream, bool bigEndian, int slot, uint8_t size)
{
    // The scratch file is opened on the very stream whose format is being set, so that
    // readSizeofHeader applies to it.
    if (!stream.openTemporary("w+b"))
        return false;
    const uint8_t flag = bigEndian ? 1 : 0;
    // The header is 16 bytes: two fixed bytes, then the byte-order flag twice, then one size byte
    // per type slot starting at offset 4.
    unsigned char bytes[16] = {0xFF, 0x01, flag, flag};
    // Starting from the native sizes means only the chosen slot differs; the TypeSizeSlots bytes
    // from offset 4 must fit within the 16.
    for (int i = 0; i < OsiFileStream::TypeSizeSlots; ++i)
        bytes[4 + i] = OsiFileStream::SizeofNativeType[i];
    // A slot of -1, as the swapped form passes, leaves every size native.
    if (slot >= 0)
        bytes[4 + slot] = size;
    // The chain short-circuits: the file is rewound and parsed only if the write succeeded.
    bool ok = stream.write(bytes, OsiFileStream::Character, 16) && stream.seek(0)
              && stream.readSizeofHeader();
    stream.close();
    return ok;
}

enum class Form { Native, Swapped, Resized };

// Prepares a temporary file of Values values in the given form.
template <class T>
bool prepare(OsiFileStream& stream, Form form, OsiFileStream::OsiDataType type,
             std::vector<T>& values)
{
    // Native keeps the stream's default format; the other two forms first adopt a foreign header
    // on this same stream.
    bool ok = true;
    if (form == Form::Swapped)
        ok = adoptHeader(stream, true, -1, 0);
    else if (form == Form::Resized)
        ok = adoptHeader(stream, false, 5, 8); // long stored in 8 bytes
    values.resize(Values);
    for (int i = 0; i < Values; ++i)
        values[std::size_t(i)] = T(i % 1000 - 500) / T(3);
    // The data file is opened only after the header is adopted, so it is written in that format,
    // and it is left at offset 0 for the first iteration.
    return ok && stream.openTemporary("w+b")
           && stream.write(values.data(), type, Values) && stream.seek(0);
}

template <class T>
void writeValues(benchmark::State& state, Form form, OsiFileStream::OsiDataType type)
{
    OsiFileStream stream;
    std::vector<T> values;
    if (!prepare(stream, form, type, values)) {
        state.SkipWithError("cannot prepare the file");
        return;
    }
    for (auto _ : state) {
        // Rewinding on each pass overwrites the same Values values instead of growing the file.
        stream.seek(0);
        // flush is inside the timing, so each pass includes pushing its buffered bytes out.
        if (!stream.write(values.data(), type, Values) || !stream.flush())
            state.SkipWithError("write failed");
    }
    // storedSize gives the width in the file, so the resized long form counts 8 bytes per value
    // even though int32_t holds 4.
    state.SetBytesProcessed(int64_t(state.iterations()) * Values * stream.storedSize(type));
}

template <class T>
void readValues(benchmark::State& state, Form form, OsiFileStream::OsiDataType type)
{
    OsiFileStream stream;
    std::vector<T> values;
    if (!prepare(stream, form, type, values)) {
        state.SkipWithError("cannot prepare the file");
        return;
    }
    // Reading goes into a separate buffer, so the source values are never overwritten.
    std::vector<T> back(values.size());
    for (auto _ : state) {
        stream.seek(0);
        if (!stream.read(back.data(), type, Values))
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Values * stream.storedSize(type));
}

void BM_WriteDoublesNative(benchmark::State& s) { writeValues<double>(s, Form::Native, OsiFileStream::Double); }
void BM_ReadDoublesNative(benchmark::State& s) { readValues<double>(s, Form::Native, OsiFileStream::Double); }
void BM_WriteDoublesSwapped(benchmark::State& s) { writeValues<double>(s, Form::Swapped, OsiFileStream::Double); }
void BM_ReadDoublesSwapped(benchmark::State& s) { readValues<double>(s, Form::Swapped, OsiFileStream::Double); }
void BM_WriteLongsNative(benchmark::State& s) { writeValues<int32_t>(s, Form::Native, OsiFileStream::Long); }
void BM_ReadLongsNative(benchmark::State& s) { readValues<int32_t>(s, Form::Native, OsiFileStream::Long); }
void BM_WriteLongsResized(benchmark::State& s) { writeValues<int32_t>(s, Form::Resized, OsiFileStream::Long); }
void BM_ReadLongsResized(benchmark::State& s) { readValues<int32_t>(s, Form::Resized, OsiFileStream::Long); }

BENCHMARK(BM_WriteDoublesNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDoublesNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDoublesSwapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDoublesSwapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLongsNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLongsNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLongsResized)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLongsResized)->Unit(benchmark::kMillisecond);

// Nested records: Outers records, each with Inners class records of a few
// fields and a block of Samples doubles.
constexpr int Outers = 1000;
constexpr int Inners = 10;
constexpr int Samples = 10;

std::string documentPath()
{
    // This lambda runs once. mkstemp creates a unique empty file by filling in the X's; its
    // descriptor is closed at once and only the name is kept, shared by both nested-record
    // benchmarks.
    static const std::string path = [] {
        char name[] = "/tmp/bench_cofile_XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        return std::string(name);
    }();
    return path;
}

bool writeDocument(const std::string& path)
{
    // The type name and version here match the pair readDocument opens with.
    OsiStructuredFile file("BenchDocument", 1);
    if (!file.open(path.c_str(), true))
        return false;
    OsiFileStream& s = file.stream();
    double samples[Samples];
    for (int i = 0; i < Samples; ++i)
        samples[i] = i * 0.125;
    bool ok = true;
    for (int o = 0; o < Outers; ++o) {
        int64_t outer = 0;
        // Putting && ok after the call means every later begin and end still runs after a failure,
        // which keeps the nesting balanced while remembering that something failed.
        ok = file.beginClass("Outer", 1, outer) && ok;
        const int32_t count = Inners;
        // This count, written inside each Outer record, is what readDocument uses as its inner
        // loop bound.
        s.write(&count, OsiFileStream::Long);
        for (int i = 0; i < Inners; ++i) {
            int64_t inner = 0;
            int64_t block = 0;
            ok = file.beginClass("Inner", 2, inner) && ok;
            const int32_t index = i;
            const int64_t time = int64_t(o) * Inners + i;
            s.write(&index, OsiFileStream::Long);
            s.write(&time, OsiFileStream::LongLong);
            // The samples sit in a plain block nested in each Inner record. Ends come innermost
            // first: the block, then Inner, and Outer after the loop.
            ok = file.beginBlock(block) && ok;
            s.write(samples, OsiFileStream::Double, Samples);
            ok = file.endBlock(block) && ok;
            ok = file.endBlock(inner) && ok;
        }
        ok = file.endBlock(outer) && ok;
    }
    // The result is false if close fails or if any earlier step failed.
    return file.close(ok) && ok;
}

bool readDocument(const std::string& path)
{
    OsiStructuredFile file("BenchDocument", 1);
    if (!file.open(path.c_str(), false))
        return false;
    OsiFileStream& s = file.stream();
    double samples[Samples];
    bool ok = true;
    // Unlike writing, reading stops at the first failure, because both loop conditions test ok.
    for (int o = 0; ok && o < Outers; ++o) {
        int64_t outer = 0;
        int32_t count = 0;
        // The inner loop bound is read from the file, not taken from Inners.
        ok = file.beginClass("Outer", 1, outer) && s.read(&count, OsiFileStream::Long);
        for (int i = 0; ok && i < count; ++i) {
            int64_t inner = 0;
            int64_t block = 0;
            int32_t index = 0;
            int64_t time = 0;
            ok = file.beginClass("Inner", 2, inner) && s.read(&index, OsiFileStream::Long)
                 && s.read(&time, OsiFileStream::LongLong) && file.beginBlock(block)
                 && s.read(samples, OsiFileStream::Double, Samples);
            // The end calls come before && ok, so they still run after a failed read.
            ok = file.endBlock(block) && file.endBlock(inner) && ok;
        }
        ok = file.endBlock(outer) && ok;
    }
    benchmark::DoNotOptimize(samples);
    return file.close() && ok;
}

int64_t fileSize(const std::string& path)
{
    // Opens the finished document only to measure it; this is called after the timing loop.
    OsiFileStream stream(path.c_str(), "rb");
    return stream.size();
}

void BM_WriteNestedRecords(benchmark::State& state)
{
    const std::string path = documentPath();
    for (auto _ : state)
        if (!writeDocument(path))
            state.SkipWithError("write failed");
    // Bytes per iteration are the size of the document left by the last write.
    state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
    // Each Outer record and its Inners count as records: 1000 × (10 + 1) = 11,000 per iteration,
    // reported as a rate.
    state.counters["records"] = benchmark::Counter(
        double(state.iterations()) * Outers * (Inners + 1), benchmark::Counter::kIsRate);
}

void BM_ReadNestedRecords(benchmark::State& state)
{
    const std::string path = documentPath();
    // The document is written once before timing, so only reading is measured.
    if (!writeDocument(path)) {
        state.SkipWithError("write failed");
        return;
    }
    for (auto _ : state)
        if (!readDocument(path))
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
    state.counters["records"] = benchmark::Counter(
        double(state.iterations()) * Outers * (Inners + 1), benchmark::Counter::kIsRate);
    ::unlink(path.c_str());
}

BENCHMARK(BM_WriteNestedRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNestedRecords)->Unit(benchmark::kMillisecond);

} // namespace
