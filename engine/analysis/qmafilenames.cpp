#include "qmafilenames.h"

#include "copath.h"

namespace {

constexpr int TypeCount = 10;

const char* const Extensions[TypeCount] = {
    "", ".qma", ".qmfb", ".qmf", ".null.qmf", ".qmfs", ".qmfr", ".qmir", ".qmref", ".qmc",
};

// How a name of the column's type becomes one of the row's type:
// 'A' appends the row's extension, 'R' replaces the name's extension by it,
// 's' and 'r' append that character (the companions of a filter file keep
// its whole extension), '-' leaves the name as it is.
const char Rules[TypeCount][TypeCount + 1] = {
    "-RRRRRRRR-",   // SourceFile
    "A-RRRRRRR-",   // AnalysisFile
    "AR-RRRRRR-",   // AnalysisFilterFile
    "ARR--RRRR-",   // FilterFile
    "A---------",   // NullFilterFile
    "ARsss-RRR-",   // FilterPlanSpectrumFile
    "ARrrrR-RR-",   // FilterRealisationFile
    "ARRRRRR-R-",   // ImpulseResponseFile
    "ARRRRRRR--",   // ReferenceFile
    "A---------",   // WorkingFolder
};

bool knownType(QMaFileNameType type)
{
    return type >= 0 && type < TypeCount;
}

} // namespace

QMaConstructFileName::QMaConstructFileName(const char* name, QMaFileNameType target,
                                           QMaFileNameType source, const char* folder)
{
    construct(name, target, source, folder);
}

const char* QMaConstructFileName::construct(const char* name, QMaFileNameType target,
                                            QMaFileNameType source, const char* folder)
{
    name_ = name;
    if (!name)
        return name_.c_str();

    if (knownType(target) && knownType(source)) {
        switch (Rules[target][source]) {
        case 'A':
            name_ += Extensions[target];
            break;
        case 'R': {
            // The extension is the last name's own, whatever ':' or '~' it
            // holds: as for any other character, they are part of the name.
            OsiFilePath path = OsiSplitLastName(name_.c_str());
            path.extension = Extensions[target];
            path.join(name_, true);
            break;
        }
        case 's':
        case 'r':
            name_ += Rules[target][source];
            break;
        default:
            break;
        }
    }

    if (folder && *folder) {
        // The name the file system sees, after the last '/': a ':' or '~' in
        // it is part of it, so that two names that differ before one never
        // meet in the folder.
        const OsiFilePath path = OsiSplitLastName(name_.c_str());
        const string_ext<char> leaf = path.name + path.extension;
        if (leaf.empty() || leaf == "." || leaf == "..") {
            name_.clear();
            return name_.c_str();
        }
        string_ext<char> placed(folder);
        const char last = placed.back();
        if (last != '/' && last != '\\')
            placed += '/';
        placed += leaf;
        name_ = std::move(placed);
    }
    // A name made from a long one may pass what its folder takes: it is
    // shortened there, the same way on every road to it.
    if (!name_.empty())
        name_ = OsiFittedPath(name_.c_str());
    return name_.c_str();
}
