// What the loader's test module records of its host's calls, read by the
// tests through the module's extra entry point "TestModuleLogOf".
#pragma once

#include <cstdint>

#include "mdlinterface.h"

struct TestModuleLog {
    int32_t pathCalls;
    char path[4096];
    int32_t instanceCalls;
    MdlModuleInstance* instance;
    int32_t closingCalls;
    int32_t objectsAlive;
};

using TestModuleLogProc = TestModuleLog* (*)();

// The one class of the test module.
inline constexpr const char* TestObjectClassId = "TestObject";
