// Names shared by the seed writer and the targets that read its documents.
#pragma once

namespace qmfuzz {

// Document class of the record seeds (structured file, spline).
constexpr const char* RecordsClass = "QMFuzzRecords";
constexpr int RecordsVersion = 1;
// Class record of the structured-file seed.
constexpr const char* FuzzClass = "QMFuzzRecord";

} // namespace qmfuzz
