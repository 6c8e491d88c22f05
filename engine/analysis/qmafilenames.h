// Names of the files that accompany an analysed audio file: its working
// folder, analysis file, filter files with their plan spectrum and
// realisation files, process design file and reference files, each derived
// from the name of another member of the family.
#pragma once

#include <cstdint>

#include "costring.h"

// The members of an audio file's family; the comment gives the extension.
enum QMaFileNameType : int32_t {
    SourceFile = 0,              // none: the audio file itself
    AnalysisFile = 1,            // ".qma"
    AnalysisFilterFile = 2,      // ".qmfb": the filter file kept with the analysis
    FilterFile = 3,              // ".qmf"
    NullFilterFile = 4,          // ".null.qmf": the flat filter
    FilterPlanSpectrumFile = 5,  // ".qmfs"
    FilterRealisationFile = 6,   // ".qmfr"
    ImpulseResponseFile = 7,     // ".qmir": the processing engine's process design file
    ReferenceFile = 8,           // ".qmref"
    WorkingFolder = 9,           // ".qmc": a folder beside the audio file
};

// The name of the family member of type `target` that belongs to `name`, a
// member of type `source`; with a folder, the result is moved into it.
class QMaConstructFileName {
public:
    QMaConstructFileName(const char* name, QMaFileNameType target, QMaFileNameType source,
                         const char* folder = nullptr);
    virtual ~QMaConstructFileName() = default;

    // Replaces the constructed name. Unknown types leave the name as passed
    // (still moved into the folder); a null name gives an empty name. The
    // name's last part after its last '/' is its file name, ':' and '~'
    // included (OsiSplitLastName). A name that would be placed into the
    // folder as nothing, "." or ".." (the folder itself or its parent, not a
    // file in it) gives an empty name.
    const char* construct(const char* name, QMaFileNameType target, QMaFileNameType source,
                          const char* folder = nullptr);

    // Valid while this object lives and is not reconstructed.
    const char* c_str() const { return name_.c_str(); }
    operator const char*() const { return name_.c_str(); }

private:
    string_ext<char> name_;
};
