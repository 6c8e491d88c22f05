// Start-up cost of the embedded images: decoding the splash picture and the
// main window's seven toolbar images, per resolution variant. Decoding only
// (wxImage), so no display is needed.
#include <benchmark/benchmark.h>

#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include "qmresources.h"

namespace {

// Holds wxWidgets initialisation for the life of the program; the PNG handler has to be registered
// before LoadFile can decode wxBITMAP_TYPE_PNG data.
struct Toolkit {
    Toolkit()
    {
        wxInitialize();
        wxImage::AddHandler(new wxPNGHandler);
    }
    ~Toolkit() { wxUninitialize(); }
};

void startToolkit()
{
    // This function-local static is built only on the first call, so both benchmarks and all their
    // repetitions share one initialisation, which is undone at program exit.
    static Toolkit toolkit;
}

// Decodes straight from the embedded bytes through a memory stream, with no file involved; if
// decoding fails, the returned image is not IsOk.
wxImage decode(const unsigned char* data, unsigned long size)
{
    wxMemoryInputStream in(data, size);
    wxImage image;
    image.LoadFile(in, wxBITMAP_TYPE_PNG);
    return image;
}

void BM_DecodeSplash(benchmark::State& state)
{
    startToolkit();
    // range(0) is the resolution variant, 0 to 4 as registered, and it indexes every per-variant
    // table.
    int variant = static_cast<int>(state.range(0));
    for (auto _ : state) {
        wxImage image = decode(Quimer_Splash_Screen_Data[variant], Quimer_Splash_Screen_Size[variant]);
        if (!image.IsOk())
            state.SkipWithError("splash does not decode");
        benchmark::DoNotOptimize(image.GetData());
    }
    state.SetLabel(std::to_string(Quimer_Splash_Screen_Width[variant]) + "x" +
                   std::to_string(Quimer_Splash_Screen_Height[variant]));
}
BENCHMARK(BM_DecodeSplash)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_DecodeToolbar(benchmark::State& state)
{
    startToolkit();
    int variant = static_cast<int>(state.range(0));
    // These are parallel tables: data[i][variant] and sizes[i][variant] describe the same image,
    // and the loop bound of 7 matches their length.
    const unsigned char* const* data[] = {tbOpenFile_Data, tbStop_Data,     tbPlay_Data,        tbRecord_Data,
                                          tbToggleAir_Data, tbToggleEQ_Data, tbToggleDynamics_Data};
    const unsigned long* sizes[] = {tbOpenFile_Size, tbStop_Size,     tbPlay_Size,        tbRecord_Size,
                                    tbToggleAir_Size, tbToggleEQ_Size, tbToggleDynamics_Size};
    for (auto _ : state)
        for (int i = 0; i < 7; ++i) {
            wxImage image = decode(data[i][variant], sizes[i][variant]);
            benchmark::DoNotOptimize(image.GetData());
        }
}
BENCHMARK(BM_DecodeToolbar)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
