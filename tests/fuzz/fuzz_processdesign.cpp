// The process design file (".qmir"): the compatibility check, the header
// read under the lock, and the containing records (the impulse-response
// records of every filter and variant) of the segments that hold a few time
// steps, forwards, backwards and forced. An input whose first byte is even
// is the file (after that byte); an odd one holds patches of five bytes
// (offset, four bytes little-endian, taken modulo the file's size; value)
// over a small design that this process writes once, so that damage deep in
// a large containing record is found as readily as damage to its header.
#include <fstream>
#include <iterator>
#include <vector>

#include "coheld.h"
#include "qmfuzz.h"
#include "qmfuzz_design.h"
#include "qmsimpulseresponses.h"

namespace {

const std::vector<uint8_t>& smallDesign()
{
    static const std::vector<uint8_t> bytes = [] {
        const std::string qmir = qmfuzz::folder().path("small.qmir");
        if (!qmfuzz::writeSmallDesign(qmfuzz::folder().path("small.qmfr"), qmir))
            return std::vector<uint8_t>();
        std::ifstream in(qmir, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

std::string designFile(const uint8_t* data, std::size_t size)
{
    if (size == 0 || data[0] % 2 == 0)
        return qmfuzz::inputFile(size ? data + 1 : data, size ? size - 1 : 0, "input.qmir");
    std::vector<uint8_t> bytes = smallDesign();
    if (bytes.empty())
        return {};
    for (std::size_t at = 1; at + 5 <= size; at += 5) {
        const uint32_t offset = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (uint32_t(data[at + 3]) << 24);
        bytes[offset % bytes.size()] = data[at + 4];
    }
    return qmfuzz::inputFile(bytes.data(), bytes.size(), "input.qmir");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (!qmafixture::loadModule())
        return 0;
    const std::string path = designFile(data, size);
    if (path.empty())
        return 0;
    const OsiHeld<QMsProcessDesign> design(new QMsProcessDesign(nullptr));
    design->isCompatible(path.c_str());
    if (!design->read(path.c_str()))
        return 0;
    design->isCompatible(path.c_str());
    const int steps = design->NumberOfTimeSteps;
    const int probes[] = {0, steps / 2, steps - 1, 1, steps, -1};
    for (int step : probes) {
        bool force = step == 1;
        design->readContainingRecord(step, force, true);
    }
    return 0;
}
