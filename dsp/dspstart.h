// The library's class records: one static record per class, registered in
// the library's class registry when the library starts.
#pragma once

#include <cstdint>

#include "module.h"

// A class record whose create() makes a new Impl (an OsiModuleObject).
// A record is constructed with its class identifier and version.
template <class Impl>
class OsiClassRecord : public OsiClass {
public:
    OsiClassRecord(const char* classIdentifier, int32_t version, bool numbered = true)
        : OsiClass(classIdentifier, version, numbered, nullptr)
    {
    }

    MdlInterface* create() const override { return new Impl; }
};

// Constructs and registers the records of the DSP classes, in table order,
// once; the entry unit calls it when the library starts. The records are
// destroyed when the library unloads, after the registry has been flushed.
void dspStartRegisterClassRecords();
