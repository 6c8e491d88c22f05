/*
 * Checks the program's resource tables against fixed expectations. The areas covered are the
 * default output format picked for a source format code, the pairing of Record As file types with
 * their format codes, the file-dialog filter strings, and the rule that keeps a chosen output name
 * and type in agreement. It also checks command help and tooltip texts, packed name pairs, the
 * image variant chosen for a screen resolution, and the embedded PNG images and XPM icons. The
 * '|'-separated filter strings are cut apart by split. The images are reached through a table that
 * the image list include file expands row by row.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "guibitmap.h"
#include "qmresources.h"

namespace {

// Cuts text at every '|' and keeps empty pieces. For example, "a|b" gives {"a","b"}, "a|" gives
// {"a",""}, and an empty text gives one empty piece, because the part after the last separator is
// always pushed.
std::vector<std::string> split(const char* text)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = text; *c; ++c) {
        if (*c == '|') {
            parts.push_back(part);
            part.clear();
        } else {
            part += *c;
        }
    }
    parts.push_back(part);
    return parts;
}

// Each source format code must map to a position in the output format list, and that position's
// entry is the format code returned. Codes with no matching entry, such as 8-bit WAV, an unlisted
// major format or 0, all fall back to index 10.
TEST(QMResources, DefaultOutputFormatFollowsTheSource)
{
    struct Case {
        int source;
        int index;
    } cases[] = {
        {0x00020003, 10},  // 24-bit AIFF
        {0x00010002, 0},   // 16-bit WAV
        {0x00010006, 3},   // float WAV
        {0x00020002, 9},   // 16-bit AIFF
        {0x00030002, 17},  // AU of either endianness: little endian is tried first
        {0x20030000, 17},
        {0x00170002, 14},  // FLAC, whatever its subtype
        {0x00200060, 15},  // Ogg Vorbis
        {0x00200064, 10},  // Ogg of another codec
        {0x00010001, 10},  // 8-bit WAV has no entry
        {0x00040005, 20},  // RAW
        {0x10050002, 21},  // PAF
        {0x00080002, 10},  // a major format without entries
        {0, 10},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a call that never writes the index fails the first expectation.
        int index = -1;
        int code = defaultFormat(c.source, index);
        EXPECT_EQ(index, c.index) << std::hex << c.source;
        // The returned code must be the very entry at the returned index, so the index and the
        // code cannot drift apart.
        EXPECT_EQ(code, OutputFileFormats[index]) << std::hex << c.source;
    }
}

// Type i of the Record As list must render with code i: the pattern's
// extension belongs to the code's major format.
TEST(QMResources, OutputTypesAndCodesArePaired)
{
    // The list alternates a description and its pattern, so type i owns parts 2*i and 2*i+1.
    std::vector<std::string> parts = split(OutputFileTypes);
    ASSERT_EQ(parts.size(), 2u * NumberOfOutputFileFormats);
    const std::map<int, std::string> extensions = {
        {0x010000, "*.wav"}, {0x020000, "*.aif"}, {0x170000, "*.flac;*.fla"}, {0x200000, "*.ogg"},
        {0x030000, "*.au"},  {0x060000, "*.iff;*.svx"}, {0x070000, "*.nist"}, {0x040000, "*.raw"},
        {0x050000, "*.paf"},
    };
    for (int i = 0; i < NumberOfOutputFileFormats; ++i) {
        // Keeps only the major format bits of the code and drops the subtype in the low 16 bits
        // and the top nibble. For example, 0x10050002 becomes 0x050000, which must render as
        // "*.paf".
        int major = OutputFileFormats[i] & 0x0FFF0000;
        ASSERT_TRUE(extensions.count(major)) << i;
        EXPECT_EQ(parts[2 * i + 1], extensions.at(major)) << i;
        // The description must name the first pattern of its pair. For "*.flac;*.fla", the text
        // before ';' is "*.flac", and that text must appear in the description.
        EXPECT_NE(parts[2 * i].find(parts[2 * i + 1].substr(0, parts[2 * i + 1].find(';'))), std::string::npos)
            << parts[2 * i];
    }
    EXPECT_EQ(parts[0], "16 bit PCM Wave files (*.wav)");
    // Part 43 is the pattern of type 21 (2*21+1), the same index the PAF case of the
    // default-format test expects.
    EXPECT_EQ(parts[43], "*.paf");

    // Pairs a filter string with its expected number of description-and-pattern pairs.
    struct List {
        const char* text;
        size_t types;
    } lists[] = {{RefSessionFileTypes, 15}, {FilterFileTypes, 3}, {FilterRealisationFileTypes, 2},
                 {SessionFileTypes, 14},    {ReferenceFileTypes, 2}, {TipsFileTypes, 2},
                 {CsvFileTypes, 2}};
    // Each filter string must split into exactly twice its type count. For example, the 15 types
    // of RefSessionFileTypes give 30 parts.
    for (const List& list : lists)
        EXPECT_EQ(split(list.text).size(), 2 * list.types) << list.text;

    // The two audio lists share their sound-file part.
    EXPECT_STREQ(RefSessionFileTypes,
                 "Audio files (all types)|*.qmref;*.wav;*.aif;*.flac;*.fla;*.ogg;*.au;*.iff;*.svx;*.nist;*.paf;"
                 "*.fap;*.ulaw;*.alaw;*.mp3|Reference files (*.qmref)|*.qmref|Wave files (*.wav)|*.wav|AIFF files "
                 "(*.aif)|*.aif|flac files (*.flac,*.fla)|*.flac;*.fla|ogg files (*.ogg)|*.ogg|NeXT/Sun files "
                 "(*.au)|*.au|Amiga IFF/8SVX files (*.iff,*.svx)|*.iff;*.svx|Sphere NIST files (*.nist)|*.nist|Raw "
                 "PCM Data files (*.raw)|*.raw|Paris files (*.paf,*.fap)|*.paf;*.fap|u-law files (*.ulaw)|*.ulaw|"
                 "A-law files (*.alaw)|*.alaw|mp3 files (*.mp3)|*.mp3|All files (*.*)|*.*");
    // Holds the same list as RefSessionFileTypes without the Reference entry and without *.qmref
    // in the first pattern, which leaves 14 types.
    EXPECT_STREQ(SessionFileTypes,
                 "Audio files (all types)|*.wav;*.aif;*.flac;*.fla;*.ogg;*.au;*.iff;*.svx;*.nist;*.paf;*.fap;"
                 "*.ulaw;*.alaw;*.mp3|Wave files (*.wav)|*.wav|AIFF files (*.aif)|*.aif|flac files (*.flac,*.fla)|"
                 "*.flac;*.fla|ogg files (*.ogg)|*.ogg|NeXT/Sun files (*.au)|*.au|Amiga IFF/8SVX files "
                 "(*.iff,*.svx)|*.iff;*.svx|Sphere NIST files (*.nist)|*.nist|Raw PCM Data files (*.raw)|*.raw|"
                 "Paris files (*.paf,*.fap)|*.paf;*.fap|u-law files (*.ulaw)|*.ulaw|A-law files (*.alaw)|*.alaw|"
                 "mp3 files (*.mp3)|*.mp3|All files (*.*)|*.*");
}

// The rule that keeps Record As's file name and type together, on the
// names the dialog can hand back.
TEST(QMResources, OutputNameAndTypeAgree)
{
    // Each case gives the path the dialog returned, the type chosen in its list and the path it
    // was proposed, then the expected path and type. The comparison with the proposal looks only
    // at the file name, so a new folder alone still counts as an untouched name.
    struct Case {
        const char* path;
        int chosen;
        const char* proposed;
        const char* path_;
        int type;
    } const cases[] = {
        {"/m/demo_eq.wav", 14, "/m/demo_eq.wav", "/m/demo_eq.flac", 14}, // the list's type renames
        {"/m/demo_eq.flac", 1, "/m/demo_eq.wav", "/m/demo_eq.flac", 14}, // a typed extension retypes
        {"/m/demo_eq.FLA", 1, "/m/demo_eq.wav", "/m/demo_eq.FLA", 14},   // either pattern, any case
        {"/m/demo_eq.aif", 1, "/m/x.wav", "/m/demo_eq.aif", 10},        // the same subtype is kept
        {"/m/demo_eq.au", 0, "/m/x.wav", "/m/demo_eq.au", 16},          // else the first of its types
        {"/m/t2.wav", 14, "/m/demo_eq.wav", "/m/t2.wav", 0},             // typed with the proposal's extension
        {"/o/demo_eq.wav", 14, "/m/demo_eq.wav", "/o/demo_eq.flac", 14}, // only the folder changed
        {"/m/demo_eq.WAV", 3, "/m/x.aif", "/m/demo_eq.WAV", 3},         // already agreeing
        {"/m/plain", 21, "/m/x.wav", "/m/plain.paf", 21},
        {"/m/mix.v2", 0, "/m/x.wav", "/m/mix.v2.wav", 0},
        {"/m.d/.hidden", 15, "", "/m.d/.hidden.ogg", 15},
        {"", 9, "", "", 9},
        {"/m/", 9, "", "/m/", 9},
        {"/m/x.wav", 99, "/m/x.wav", "/m/x.paf", 21},
    };
    for (const Case& c : cases) {
        // If the name was left as proposed, the chosen type renames the extension. If an extension
        // differs from the proposal's, that extension picks the type. For example,
        // "/m/demo_eq.flac" with type 1 becomes type 14. Names without a known extension get the
        // type's extension appended, so "mix.v2" becomes "mix.v2.wav". A dot in the folder or a
        // leading dot is not read as an extension.
        const QMOutputTarget target = matchOutputNameAndType(c.path, c.chosen, c.proposed);
        EXPECT_STREQ(target.path.c_str(), c.path_) << c.path;
        EXPECT_EQ(target.type, c.type) << c.path;
    }
    // Extensions come back without "*." and in the pattern's order, so type 14's "*.flac;*.fla"
    // gives {"flac","fla"}.
    EXPECT_EQ(outputTypeExtensions(14), (std::vector<std::string>{"flac", "fla"}));
    EXPECT_TRUE(outputTypeExtensions(22).empty());
}

// Looks up the status-bar help and the tooltip text by command id. Ids with no text, including -1
// and 99999, must give an empty string rather than a null pointer, so both pointers are asserted
// before the comparisons.
TEST(QMResources, CommandTexts)
{
    struct Case {
        int id;
        const char* help;
        const char* tip;
    } cases[] = {
        {90, "Open an audio file and filter for playback", "Open audio file and filter"},
        {401, "Start audio playback", "Start playback"},
        {409, "Toggle playback on and off", ""},
        {102, "Render processed audio file to a new file", ""},
        {10024, "", "Limiter activity"},
        {5014, "Show the Quimer about dialog", ""},
        {-1, "", ""},
        {99999, "", ""},
    };
    for (const Case& c : cases) {
        ASSERT_NE(QMaHelpText(c.id), nullptr);
        ASSERT_NE(QMaToolHelpText(c.id), nullptr);
        EXPECT_STREQ(QMaHelpText(c.id), c.help) << c.id;
        EXPECT_STREQ(QMaToolHelpText(c.id), c.tip) << c.id;
    }
}

// The pair is split at the first '?' only, so "a?b?c" keeps "b?c" as its second name. A text with
// no '?' is all first name.
TEST(QMResources, PackedNames)
{
    struct Case {
        const char* packed;
        const char* first;
        const char* second;
    } cases[] = {
        {"a?b", "a", "b"}, {"ab", "ab", ""}, {"?rest", "", "rest"}, {"a?", "a", ""},
        {"a?b?c", "a", "b?c"}, {"", "", ""}, {"?", "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start as "stale" to prove that unpackNames overwrites them even when a name
        // is empty.
        string_ext<char> first("stale"), second("stale");
        unpackNames(string_ext<char>(c.packed), first, second);
        EXPECT_EQ(first, c.first) << c.packed;
        EXPECT_EQ(second, c.second) << c.packed;
    }
    string_ext<char> packed;
    packNames(packed, "left", "right");
    EXPECT_EQ(packed, "left?right");
    // Null names pack as empty, leaving just the separator.
    packNames(packed, nullptr, nullptr);
    EXPECT_EQ(packed, "?");
    // "one" with no second name packs as "one?" and unpacks back to "one" and "".
    packNames(packed, "one", nullptr);
    string_ext<char> first, second;
    unpackNames(packed, first, second);
    EXPECT_EQ(first, "one");
    EXPECT_EQ(second, "");
}

// The resolution picks one of the five image variants through closestIndex over ImageDPIs. 99
// still gives variant 1 while 100 gives variant 2, and 300 gives index 4, the last of the five.
TEST(QMResources, ImageVariantForTheScreen)
{
    struct Case {
        double resolution;
        int index;
    } cases[] = {{72, 0}, {96, 1}, {99, 1}, {100, 2}, {144, 4}, {300, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(GuiDpiScale(c.resolution).closestIndex(ImageDPIs, 5), c.index) << c.resolution;
}

// Each field points at an image's five-entry arrays, one entry for each variant.
struct ImageTable {
    const char* name;
    const int* width;
    const int* height;
    const unsigned long* size;
    const unsigned char* const* data;
};

// The list include file expands QM_IMAGE once for each image, so every row takes the name's
// _Width, _Height, _Size and _Data arrays.
const ImageTable Images[] = {
#define QM_IMAGE(name) {#name, name##_Width, name##_Height, name##_Size, name##_Data},
#include "qmimages_list.inc"
#undef QM_IMAGE
};

// Reads four bytes most significant first, the byte order PNG uses for its header fields.
uint32_t bigEndian(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Every image holds five PNG variants whose tables agree with the PNG's own
// header, growing with the variant.
TEST(QMResources, EveryImageHasFiveConsistentVariants)
{
    // The count pins the length of the list include file, so adding or removing an image must
    // update it.
    EXPECT_EQ(std::size(Images), 58u);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const ImageTable& image : Images) {
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(image.name) + " variant " + std::to_string(i));
            ASSERT_NE(image.data[i], nullptr);
            // A PNG needs more than 33 bytes before its header can be read: 8 for the signature,
            // plus the IHDR chunk's 4-byte length, 4-byte type, 13 bytes of data and 4-byte CRC.
            ASSERT_GT(image.size[i], 33u);
            EXPECT_EQ(std::memcmp(image.data[i], signature, 8), 0);
            // The IHDR type sits at offset 12, after the signature and the chunk length. Width and
            // height follow at offsets 16 and 20.
            EXPECT_EQ(std::memcmp(image.data[i] + 12, "IHDR", 4), 0);
            EXPECT_EQ(bigEndian(image.data[i] + 16), uint32_t(image.width[i]));
            EXPECT_EQ(bigEndian(image.data[i] + 20), uint32_t(image.height[i]));
            // Each variant must be strictly wider and taller than the one before it, so the
            // variants stay in the order the resolution choice indexes.
            if (i > 0) {
                EXPECT_GT(image.width[i], image.width[i - 1]);
                EXPECT_GT(image.height[i], image.height[i - 1]);
            }
        }
    }
}

// Pins the five variant sizes of images the windows lay out. Each row steps by a quarter of the
// first size with fractions dropped, so 18 gives 18, 22, 27, 31, 36.
TEST(QMResources, ImagesTheWindowsShowHaveTheirSizes)
{
    struct Case {
        const int* width;
        const int* height;
        int widths[5];
        int heights[5];
    } cases[] = {
        {tbPlay_Width, tbPlay_Height, {18, 22, 27, 31, 36}, {18, 22, 27, 31, 36}},
        {tbOpenFile_Width, tbOpenFile_Height, {18, 22, 27, 31, 36}, {18, 22, 27, 31, 36}},
        {tbToggleDynamics_Width, tbToggleDynamics_Height, {18, 22, 27, 31, 36}, {18, 22, 27, 31, 36}},
        {driver_config_Width, driver_config_Height, {44, 55, 66, 77, 88}, {44, 55, 66, 77, 88}},
        {general_config_Width, general_config_Height, {44, 55, 66, 77, 88}, {44, 55, 66, 77, 88}},
        {Quimer_Splash_Screen_Width, Quimer_Splash_Screen_Height, {500, 625, 750, 875, 1000}, {300, 375, 450, 525, 600}},
        {ASIObw_Width, ASIObw_Height, {104, 130, 156, 182, 208}, {37, 46, 56, 65, 74}},
        {libsndfile_Width, libsndfile_Height, {110, 137, 165, 192, 220}, {29, 36, 44, 51, 58}},
        {play_ogg_Width, play_ogg_Height, {118, 147, 177, 206, 236}, {40, 50, 60, 70, 80}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 5; ++i) {
            // The first width is printed to tell the failing case apart.
            EXPECT_EQ(c.width[i], c.widths[i]) << c.widths[0] << " variant " << i;
            EXPECT_EQ(c.height[i], c.heights[i]) << c.heights[0] << " variant " << i;
        }
}

// The icons are XPM data: a header of width, height, colour count and two
// characters a pixel, then the colours and one row a line.
TEST(QMResources, WindowIconsAreWholeXpmImages)
{
    // Pairs an icon's XPM lines with its expected square size.
    struct Case {
        const char* const* xpm;
        int size;
    } cases[] = {{QMIcon32x32_xpm, 32}, {QMIcon64x64_xpm, 64}};
    for (const Case& c : cases) {
        int width = 0, height = 0, colours = 0, chars = 0;
        // The first XPM line must hold four integers: width, height, colour count and characters
        // per pixel.
        ASSERT_EQ(std::sscanf(c.xpm[0], "%d %d %d %d", &width, &height, &colours, &chars), 4);
        EXPECT_EQ(width, c.size);
        EXPECT_EQ(height, c.size);
        EXPECT_EQ(chars, 2);
        // At least two colours are required, and the colour count also sets where the pixel rows
        // start.
        ASSERT_GT(colours, 1);
        for (int row = 0; row < height; ++row)
            EXPECT_EQ(std::strlen(c.xpm[1 + colours + row]), size_t(2 * width)) << row;
    }
}

}  // namespace
