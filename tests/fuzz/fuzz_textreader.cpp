// The text reader over a file of values: the first input byte picks a
// format, the rest is the file; every value is read, then the range.
#include "dsptextreader.h"
#include "qmfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const char* const formats[] = {"dN", "d,d,dN", "dTdN", "ddddd dN", "d d", "xdN"};
    if (size < 1)
        return 0;
    const char* format = formats[data[0] % (sizeof formats / sizeof formats[0])];
    const std::string path = qmfuzz::inputFile(data + 1, size - 1, "input.txt");
    OsiTextInput input;
    if (path.empty() || !input.open(path.c_str(), format))
        return 0;
    for (int i = 0; i < 100000 && !input.end() && !input.error(); ++i)
        input.read();
    input.reset();
    input.range();
    return 0;
}
