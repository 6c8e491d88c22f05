#include "guibitmap.h"

#include <cmath>
#include <vector>

#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

namespace {

constexpr double PointsPerInch = 72.0;

// The image of PNG bytes; not Ok for null, empty or undecodable data.
wxImage decodePNG(const unsigned char* data, unsigned long size)
{
    wxImage image;
    if (!data || size == 0)
        return image;
    wxMemoryInputStream stream(data, size);
    GuiCreateBitmap::addPNGHandler();
    // Undecodable bytes are not reported: the caller sees an empty bitmap.
    wxLogNull quiet;
    image.LoadFile(stream, wxBITMAP_TYPE_PNG, -1);
    return image;
}

// A third of each alpha value, or 85 everywhere without an alpha plane.
std::vector<unsigned char> fadedAlpha(const unsigned char* alpha, size_t pixels)
{
    std::vector<unsigned char> faded(pixels, 0x55);
    if (alpha)
        for (size_t i = 0; i < pixels; ++i)
            faded[i] = static_cast<unsigned char>(alpha[i] / 3);
    return faded;
}

// A bitmap of planes that stay the caller's: the image neither copies nor
// frees them, and the bitmap takes its own copy of the pixels.
wxBitmap bitmapOver(int width, int height, unsigned char* rgb, unsigned char* alpha)
{
    wxImage image(width, height, rgb, alpha, true);
    return wxBitmap(image, -1, 1.0);
}

}  // namespace

// ---- resolution ----

double GuiDpiScale::GlobalScale = 1.0;

GuiDpiScale::GuiDpiScale() : resolution_(wxScreenDC().GetPPI().y) {}

double GuiDpiScale::pointsToPixels(double points) const
{
    return GlobalScale * points * resolution_ / PointsPerInch;
}

int GuiDpiScale::pointsToPixels(int points) const
{
    return static_cast<int>(points * GlobalScale * resolution_ / PointsPerInch + 0.5);
}

double GuiDpiScale::pixelsToPoints(double pixels) const
{
    return pixels * PointsPerInch / (GlobalScale * resolution_);
}

int GuiDpiScale::pixelsToPoints(int pixels) const
{
    return static_cast<int>(pixels * PointsPerInch / (GlobalScale * resolution_) + 0.5);
}

int GuiDpiScale::closestIndex(const double* table, int count) const
{
    if (!table || count < 1)
        return -1;
    int best = 0;
    for (int i = 1; i < count; ++i)
        if (std::fabs(resolution_ - table[i]) < std::fabs(resolution_ - table[best]))
            best = i;
    return best;
}

// ---- bitmaps ----

bool GuiCreateBitmap::AddPNGHandler = true;

void GuiCreateBitmap::addPNGHandler()
{
    if (!AddPNGHandler)
        return;
    // Another part of the program may have registered one already.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    AddPNGHandler = false;
}

GuiCreateBitmap::GuiCreateBitmap(const unsigned char* data, unsigned long size)
{
    wxImage image = decodePNG(data, size);
    if (image.IsOk())
        bitmap_ = wxBitmap(image, -1, 1.0);
}

GuiCreateToolbarBitmaps::GuiCreateToolbarBitmaps(const unsigned char* data, unsigned long size)
{
    create(data, size);
}

GuiCreateToolbarBitmaps::GuiCreateToolbarBitmaps(int width, int height, unsigned char* rgb,
                                                 unsigned char* alpha)
{
    create(width, height, rgb, alpha);
}

void GuiCreateToolbarBitmaps::create(const unsigned char* data, unsigned long size)
{
    wxImage image = decodePNG(data, size);
    if (!image.IsOk())
        return;
    normal_ = wxBitmap(image, -1, 1.0);
    int width = image.GetWidth(), height = image.GetHeight();
    std::vector<unsigned char> alpha =
        fadedAlpha(image.GetAlpha(), static_cast<size_t>(width) * static_cast<size_t>(height));
    // The twin shares the decoded colours; both planes stay owned elsewhere.
    disabled_ = bitmapOver(width, height, image.GetData(), alpha.data());
}

void GuiCreateToolbarBitmaps::create(int width, int height, unsigned char* rgb,
                                     unsigned char* alpha)
{
    if (!rgb || !alpha || width <= 0 || height <= 0)
        return;
    normal_ = bitmapOver(width, height, rgb, alpha);
    std::vector<unsigned char> faded =
        fadedAlpha(alpha, static_cast<size_t>(width) * static_cast<size_t>(height));
    disabled_ = bitmapOver(width, height, rgb, faded.data());
}
