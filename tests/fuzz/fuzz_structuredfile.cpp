// The structured file container and the typed stream: a document of any
// class, walked as nested blocks with values of every stored type read from
// each, as record readers do.
#include "costructuredfile.h"
#include "qmfuzz.h"
#include "qmfuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = qmfuzz::inputFile(data, size, "input.doc");
    OsiStructuredFile file(qmfuzz::RecordsClass, qmfuzz::RecordsVersion);
    if (path.empty() || !file.open(path.c_str(), false))
        return 0;
    OsiFileStream& stream = file.stream();
    for (int i = 0; i < 64 && file.ok(); ++i) {
        int64_t outer = 0;
        if (!file.beginClass(qmfuzz::FuzzClass, 1, outer) && !file.beginBlock(outer))
            break;
        int32_t longs[2] = {};
        int64_t longLong = 0;
        double doubles[2] = {};
        bool flags[3] = {};
        string_ext<char> text;
        stream.read(longs, OsiFileStream::Long, 2);
        stream.read(&longLong, OsiFileStream::LongLong);
        stream.read(doubles, OsiFileStream::Double, 2);
        stream.read(flags, OsiFileStream::Boolean, 3);
        stream.read(text);
        int64_t inner = 0;
        if (file.beginBlock(inner))
            file.endBlock(inner);
        file.endBlock(outer);
    }
    file.close();
    return 0;
}
