// The source stamp (".stamp"): the file read, and the check of a stamp that
// was read against the files it names. An input is read as a whole stamp
// file; its first bytes also take the place of the start, span and digest
// fields of a stamp written for this target's own source and made file, so
// that the check of those fields runs on stamps whose files all match.
#include <algorithm>
#include <string>

#include "qmasourcestamp.h"
#include "qmfuzz.h"

namespace {

// The stamp's last four fields: the start and span of the making, whether
// the digest was taken and the digest, 64-bit each.
constexpr std::size_t TailBytes = 4 * sizeof(int64_t);

struct Fixture {
    std::string source;
    std::string made;
    qmtest::Bytes stamp;
};

const Fixture& fixture()
{
    static const Fixture made = [] {
        Fixture f;
        f.source = qmfuzz::folder().path("song.wav");
        f.made = qmfuzz::folder().path("song.wav.qma");
        qmtest::writeBytes(f.source, {1, 2, 3, 4, 5, 6, 7, 8});
        qmtest::writeBytes(f.made, {9, 10, 11});
        const std::string path = qmfuzz::folder().path("fixture.stamp");
        QMaSourceStamp stamp;
        if (stamp.takeSource(f.source.c_str()) && stamp.takeMade(f.made.c_str()) && stamp.write(path.c_str()))
            f.stamp = qmtest::readBytes(path);
        return f;
    }();
    return made;
}

void check(const std::string& path)
{
    const Fixture& f = fixture();
    QMaSourceStamp stamp;
    if (!path.empty() && stamp.read(path.c_str()))
        stamp.checkAndRefreshFor(f.source.c_str(), f.made.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    check(qmfuzz::inputFile(data, size, "input.stamp"));
    qmtest::Bytes spliced = fixture().stamp;
    if (spliced.size() < TailBytes)
        return 0;
    std::copy_n(data, std::min(size, TailBytes), spliced.end() - long(TailBytes));
    check(qmfuzz::inputFile(spliced.data(), spliced.size(), "spliced.stamp"));
    return 0;
}
