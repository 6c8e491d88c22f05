// The number parser and the text-to-number conversion over any text.
#include <string>

#include "dspformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    OsiStringToNumber bounded(1e6, -1e6);
    bounded.convert(text.c_str());
    OsiStringToNumber open;
    open.convert(text.c_str());
    OsiParseNumber parser;
    const char* start = nullptr;
    const char* end = nullptr;
    parser.parse(text.c_str(), start, end);
    return 0;
}
