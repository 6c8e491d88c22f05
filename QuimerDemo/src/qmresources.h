// The player's constant data: help texts and tooltips of the command ids,
// the embedded images with the tables that pick one of their five
// resolution variants, the file-type lists of the file dialogs, the output
// formats of Record As with the rule that picks the default one, and the
// program's title, version and notice texts. Constant once the static
// initialisers have run; read on the GUI thread.
#pragma once

#include <string>
#include <vector>

#include "costring.h"
#include "qmimages.h"

// Resolution variants 0 to 4 ("1x", "1x25", "1x5", "1x75", "2x"): the screen
// resolution each variant is drawn for, in pixels per inch.
extern const double ImageDPIs[5];
// Toolbar bitmap size asked of the main window's toolbar, in pixels.
extern const int ToolbarSizes[5];
extern const int TraceToolbarSize[5];
// Page icon size of the preferences dialog, in pixels.
extern const int PreferenceIconSizes[5];

// Window icons as XPM data: the main window's 32 by 32 and the about box's
// 64 by 64 pixel icon.
extern const char* const QMIcon32x32_xpm[];
extern const char* const QMIcon64x64_xpm[];

// File-type lists in the toolkit's wildcard form: description and pattern
// pairs joined with "|".
extern const char* const OutputFileTypes;
extern const char* const RefSessionFileTypes;
extern const char* const FilterFileTypes;
extern const char* const FilterRealisationFileTypes;
extern const char* const SessionFileTypes;
extern const char* const ReferenceFileTypes;
extern const char* const TipsFileTypes;
extern const char* const CsvFileTypes;

// Output formats of Record As: entry i of OutputFileFormats is the
// libsndfile format code (major format, subtype and endianness) that type i
// of OutputFileTypes renders with.
constexpr int NumberOfOutputFileFormats = 22;
extern const int OutputFileFormats[NumberOfOutputFileFormats];

// The index that defaultFormat gives when no output format matches: 24-bit
// PCM AIFF.
constexpr int DefaultOutputFormatIndex = 10;

// Long help of a command (menu help string, long help of a tool) and the
// tooltip of a tool; "" for an id without a text, never null.
const char* QMaHelpText(int id);
const char* QMaToolHelpText(int id);

// The output format matching a source file's libsndfile format code: the
// highest index whose major format equals the source's (endianness ignored)
// and whose subtype equals the source's, or that has no subtype. index
// receives that index, or DefaultOutputFormatIndex when nothing matches,
// in which case the code of that entry is answered.
int defaultFormat(int sourceFormat, int& index);

// The file-name extensions of output type `type` (lower case, without the
// dot) as its patterns in OutputFileTypes give them, the first being the
// one a name takes; empty for a type outside the list.
std::vector<std::string> outputTypeExtensions(int type);

// A Record As target whose name and content agree: the path and the index
// of its output type.
struct QMOutputTarget {
    string_ext<char> path;
    int type;
};

// Makes the saved file's extension and its content agree. A path whose
// extension belongs to the chosen type stays as it is. A name the user
// typed (its file name differs from the proposed path's) whose extension
// belongs to another offered type is written as it is, in that type: the
// one with the chosen type's subtype when there is one, else the first.
// Otherwise the name takes the chosen type's extension, in place of one
// that belongs to another offered type, or after the name's own. A path without a file
// name stays as it is. Cases of extensions are ignored; chosenType is
// limited to the list.
QMOutputTarget matchOutputNameAndType(const char* path, int chosenType, const char* proposedPath);

// Joins two names as first + "?" + second (a null name adds nothing, the
// separator is always written) and splits such a text at its first "?";
// a text without "?" is the first name whole.
void packNames(string_ext<char>& packed, const char* first, const char* second);
void unpackNames(const string_ext<char>& packed, string_ext<char>& first, string_ext<char>& second);

// Title, version and notice texts.
const char* copyrightTitle_1();
const char* copyrightTitle_2();
const char* copyrightVersion();
const char* copyrightNotice_1();
const char* copyrightNotice_2();
const char* copyrightNotice_3();
