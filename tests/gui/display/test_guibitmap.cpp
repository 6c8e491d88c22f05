/*
 * Tests the GUI bitmap helpers: GuiDpiScale's point and pixel conversions and its choice of the
 * nearest image resolution, and GuiCreateBitmap and GuiCreateToolbarBitmaps, which decode PNG
 * bytes into a normal bitmap and a disabled twin with a third of the source's alpha. discPNG
 * builds every PNG in memory, so no image files are needed, and pngHandlers counts the registered
 * PNG handlers. GlobalScale is a static shared by every GuiDpiScale, so the first test saves and
 * restores it. The last test shows the variants in a real frame and saves a screenshot.
 */
#include "qmguitest.h"

#include <cmath>
#include <vector>

#include <wx/frame.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/toolbar.h>

#include "guibitmap.h"

namespace {

// The two tables pair by index: OnScreen uses the index closestIndex picks in ImageDPIs to size
// its tool from ToolbarSizes.
const double ImageDPIs[5] = {72, 90, 108, 126, 144};
const int ToolbarSizes[5] = {18, 20, 24, 28, 32};

// A blue disc with a soft edge on a transparent square, encoded as PNG the
// way the program's images are compiled in.
std::vector<unsigned char> discPNG(int size, bool withAlpha)
{
    wxImage image(size, size);
    if (withAlpha)
        image.InitAlpha();
    // For size 20, centre is 9.5 and radius 9. Alpha is 255 within radius, falls linearly to 0
    // over the next pixel, and stays 0 beyond.
    double centre = (size - 1) / 2.0, radius = size / 2.0 - 1;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double d = std::hypot(x - centre, y - centre);
            image.SetRGB(x, y, 30, 90, static_cast<unsigned char>(120 + 4 * x));
            if (withAlpha)
                image.SetAlpha(x, y, static_cast<unsigned char>(std::clamp(255.0 * (radius - d + 1), 0.0, 255.0)));
        }
    if (withAlpha)
        image.SetAlpha(0, 0, 2);  // a nearly clear corner fades to nothing
    // The handler must be registered before SaveFile can encode PNG.
    GuiCreateBitmap::addPNGHandler();
    wxMemoryOutputStream out;
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    std::vector<unsigned char> bytes(out.GetLength());
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

int pngHandlers()
{
    int n = 0;
    for (wxList::compatibility_iterator node = wxImage::GetHandlers().GetFirst(); node; node = node->GetNext())
        n += static_cast<wxImageHandler*>(node->GetData())->GetType() == wxBITMAP_TYPE_PNG;
    return n;
}

TEST(GuiDpiScale, ConversionsAndNearestResolution)
{
    double saved = GuiDpiScale::GlobalScale;
    // At scale 4/3 and 72 dpi, 9 points is 9 * 4/3 = 12 pixels, and 24 pixels goes back to 18
    // points.
    GuiDpiScale::GlobalScale = 4.0 / 3.0;
    GuiDpiScale retina(72);
    EXPECT_EQ(retina.pointsToPixels(9), 12);
    EXPECT_DOUBLE_EQ(retina.pointsToPixels(9.0), 12.0);
    EXPECT_EQ(retina.pixelsToPoints(12), 9);
    EXPECT_DOUBLE_EQ(retina.pixelsToPoints(24.0), 18.0);
    GuiDpiScale::GlobalScale = 1.0;
    GuiDpiScale plain(72);
    EXPECT_EQ(plain.pointsToPixels(-1), 0);  // -1 + 0.5 truncates toward zero
    EXPECT_EQ(plain.pointsToPixels(3), 3);
    EXPECT_EQ(GuiDpiScale(96).pointsToPixels(10), 13);  // 13.33 rounds down

    struct Case {
        double resolution;
        int index;
    } cases[] = {{99, 1}, {200, 4}, {10, 0}, {117, 2}, {117.5, 3}, {126, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(GuiDpiScale(c.resolution).closestIndex(ImageDPIs, 5), c.index) << c.resolution;
    // An empty or null table answers -1, and a one-entry table always answers 0.
    EXPECT_EQ(plain.closestIndex(ImageDPIs, 0), -1);
    EXPECT_EQ(plain.closestIndex(nullptr, 5), -1);
    EXPECT_EQ(GuiDpiScale(500).closestIndex(ImageDPIs, 1), 0);

    // The test server runs at 96 pixels per inch.
    GuiDpiScale screen;
    EXPECT_NEAR(screen.resolution(), 96, 1);
    EXPECT_EQ(screen.closestIndex(ImageDPIs, 5), 1);
    // Only EXPECT checks precede this, so the restore is always reached.
    GuiDpiScale::GlobalScale = saved;
}

TEST(GuiCreateToolbarBitmaps, FiveVariantsAndTheirDisabledTwins)
{
    for (int i = 0; i < 5; ++i) {
        int size = ToolbarSizes[i];
        std::vector<unsigned char> png = discPNG(size, true);
        wxImage source;
        // The same bytes are decoded separately so that the twin can be checked pixel by pixel
        // against the source.
        wxMemoryInputStream in(png.data(), png.size());
        ASSERT_TRUE(source.LoadFile(in, wxBITMAP_TYPE_PNG));

        GuiCreateToolbarBitmaps tool(png.data(), png.size());
        ASSERT_TRUE(tool.normal().IsOk()) << size;
        ASSERT_TRUE(tool.disabled().IsOk()) << size;
        EXPECT_EQ(tool.normal().GetWidth(), size);
        EXPECT_EQ(tool.disabled().GetHeight(), size);
        wxImage normal = tool.normal().ConvertToImage();
        wxImage disabled = tool.disabled().ConvertToImage();
        ASSERT_TRUE(disabled.HasAlpha());
        int centre = size / 2;
        EXPECT_EQ(normal.GetAlpha(centre, centre), 255) << size;
        // The centre is opaque, and 255 / 3 = 85.
        EXPECT_EQ(disabled.GetAlpha(centre, centre), 85) << size;
        EXPECT_EQ(disabled.GetAlpha(0, 0), 0) << size;  // 2 / 3
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                ASSERT_EQ(disabled.GetAlpha(x, y), source.GetAlpha(x, y) / 3) << x << "," << y;
        // The colour survives fading to within 2.
        EXPECT_NEAR(disabled.GetBlue(centre, centre), source.GetBlue(centre, centre), 2);
        GuiCreateToolbarBitmaps copy(tool);
        // A copy holds the same bitmap data rather than a remade bitmap.
        EXPECT_TRUE(copy.disabled().IsSameAs(tool.disabled()));
    }
}

TEST(GuiCreateToolbarBitmaps, OpaqueImagesFadeToAThird)
{
    // An image without alpha is faded as if opaque, so every sampled pixel, taken every third in
    // each direction, becomes 85.
    std::vector<unsigned char> png = discPNG(20, false);
    GuiCreateToolbarBitmaps tool(png.data(), png.size());
    ASSERT_TRUE(tool.disabled().IsOk());
    wxImage disabled = tool.disabled().ConvertToImage();
    for (int y = 0; y < 20; y += 3)
        for (int x = 0; x < 20; x += 3)
            EXPECT_EQ(disabled.GetAlpha(x, y), 85);

    // Planes handed in stay the caller's: neither copied into the image nor
    // freed by it.
    std::vector<unsigned char> rgb(2 * 2 * 3, 200), alpha = {255, 128, 3, 1};
    GuiCreateToolbarBitmaps planes(2, 2, rgb.data(), alpha.data());
    ASSERT_TRUE(planes.normal().IsOk());
    wxImage faded = planes.disabled().ConvertToImage();
    // The alphas 255, 128, 3 and 1 become 85, 42, 1 and 0.
    EXPECT_EQ(faded.GetAlpha(0, 0), 85);
    EXPECT_EQ(faded.GetAlpha(1, 0), 42);
    EXPECT_EQ(faded.GetAlpha(0, 1), 1);
    EXPECT_EQ(faded.GetAlpha(1, 1), 0);
    EXPECT_EQ(alpha[1], 128);
    // Without an alpha plane no bitmap is made.
    GuiCreateToolbarBitmaps none(2, 2, rgb.data(), nullptr);
    EXPECT_FALSE(none.normal().IsOk());
}

TEST(GuiCreateBitmap, BadDataLeavesItEmptyAndTheHandlerIsAddedOnce)
{
    const unsigned char junk[] = "not a PNG at all";
    // A null pointer, a zero length and bytes that are not PNG each leave the bitmap empty, and
    // the toolbar pair as well.
    EXPECT_FALSE(GuiCreateBitmap(nullptr, 10).bitmap().IsOk());
    EXPECT_FALSE(GuiCreateBitmap(junk, 0).bitmap().IsOk());
    EXPECT_FALSE(GuiCreateBitmap(junk, sizeof junk).bitmap().IsOk());
    GuiCreateToolbarBitmaps bad(junk, sizeof junk);
    EXPECT_FALSE(bad.normal().IsOk());
    EXPECT_FALSE(bad.disabled().IsOk());

    std::vector<unsigned char> png = discPNG(24, true);
    GuiCreateBitmap first(png.data(), png.size());
    GuiCreateBitmap second(png.data(), png.size());
    EXPECT_TRUE(second.bitmap().IsOk());
    EXPECT_EQ(second.bitmap().GetWidth(), 24);
    // discPNG and the two constructors all ran, yet only one PNG handler is registered.
    EXPECT_EQ(pngHandlers(), 1);
    EXPECT_FALSE(GuiCreateBitmap::AddPNGHandler);
}

// A toolbar at the screen's variant with one tool disabled, and every
// variant with its twin, as a user would see them.
TEST(GuiCreateToolbarBitmaps, OnScreen)
{
    // The variant nearest the screen's resolution sets the tool size.
    int index = GuiDpiScale().closestIndex(ImageDPIs, 5);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Bitmaps", wxPoint(20, 20), wxSize(360, 200));
    wxToolBar* toolBar = frame->CreateToolBar();
    std::vector<unsigned char> png = discPNG(ToolbarSizes[index], true);
    GuiCreateToolbarBitmaps tool(png.data(), png.size());
    toolBar->SetToolBitmapSize(wxSize(ToolbarSizes[index], ToolbarSizes[index]));
    toolBar->AddTool(1, "Play", tool.normal(), tool.disabled());
    toolBar->AddTool(2, "Record", tool.normal(), tool.disabled());
    toolBar->Realize();
    // The tool is disabled after Realize, so the toolbar draws its disabled twin.
    toolBar->EnableTool(2, false);
    auto* panel = new wxPanel(frame);
    auto* rows = new wxBoxSizer(wxVERTICAL);
    auto* normals = new wxBoxSizer(wxHORIZONTAL);
    auto* twins = new wxBoxSizer(wxHORIZONTAL);
    std::vector<GuiCreateToolbarBitmaps> variants;
    for (int size : ToolbarSizes) {
        std::vector<unsigned char> bytes = discPNG(size, true);
        variants.emplace_back(bytes.data(), bytes.size());
        normals->Add(new wxStaticBitmap(panel, wxID_ANY, variants.back().normal()), 0, wxALL, 4);
        twins->Add(new wxStaticBitmap(panel, wxID_ANY, variants.back().disabled()), 0, wxALL, 4);
    }
    rows->Add(normals);
    rows->Add(twins);
    panel->SetSizer(rows);
    frame->Show();
    qmScreenshot(frame, "toolbar_bitmaps");
    EXPECT_FALSE(toolBar->GetToolEnabled(2));
    // Destroy defers deletion, so pumping events lets the frame go before the next test.
    frame->Destroy();
    qmPumpEvents();
}

}  // namespace
