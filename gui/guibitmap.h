// Screen resolution scaling between points and pixels, and bitmaps decoded
// from PNG images held in memory (the program's images are compiled in as
// byte arrays), with the faded twins that toolbars show for disabled tools.
// GUI thread only.
#pragma once

#include <wx/bitmap.h>

// Converts between points (1/72 inch) and pixels from the screen's
// resolution and the process-wide scale factor.
class GuiDpiScale {
public:
    // Reads the screen's vertical resolution (pixels per inch).
    GuiDpiScale();
    // A given resolution in pixels per inch.
    explicit GuiDpiScale(double resolution) : resolution_(resolution) {}
    virtual ~GuiDpiScale() = default;

    double pointsToPixels(double points) const;
    // Rounded half up for positive values (truncated after adding 0.5).
    int pointsToPixels(int points) const;
    double pixelsToPoints(double pixels) const;
    int pixelsToPoints(int pixels) const;
    // Index of the table entry nearest to the resolution (the first of
    // equally near ones); -1 for a null table or a count below 1.
    int closestIndex(const double* table, int count) const;

    double resolution() const { return resolution_; }

    // Multiplies every conversion; set once at start-up.
    static double GlobalScale;

private:
    double resolution_;
};

// A bitmap decoded from PNG bytes; empty for null or empty data and for
// bytes that do not decode.
class GuiCreateBitmap {
public:
    GuiCreateBitmap(const unsigned char* data, unsigned long size);
    virtual ~GuiCreateBitmap() = default;

    // Registers the PNG image handler once per process.
    static void addPNGHandler();

    const wxBitmap& bitmap() const { return bitmap_; }
    operator const wxBitmap&() const { return bitmap_; }

    static bool AddPNGHandler;

private:
    wxBitmap bitmap_;
};

// A toolbar tool's normal bitmap and its disabled twin: the same colours at
// a third of the opacity (fully opaque images become alpha 85).
class GuiCreateToolbarBitmaps {
public:
    GuiCreateToolbarBitmaps() = default;
    GuiCreateToolbarBitmaps(const unsigned char* data, unsigned long size);
    GuiCreateToolbarBitmaps(int width, int height, unsigned char* rgb, unsigned char* alpha);
    virtual ~GuiCreateToolbarBitmaps() = default;

    // From PNG bytes; both bitmaps stay empty when they do not decode.
    void create(const unsigned char* data, unsigned long size);
    // From raw planes: rgb holds 3 bytes a pixel, alpha 1, row after row;
    // nothing happens when either is null.
    void create(int width, int height, unsigned char* rgb, unsigned char* alpha);

    const wxBitmap& normal() const { return normal_; }
    const wxBitmap& disabled() const { return disabled_; }

private:
    wxBitmap normal_;
    wxBitmap disabled_;
};
