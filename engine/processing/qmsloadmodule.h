// Loading the DSP module library into the process-wide module handle
// (`Module`, qmsmodule.h), through which the processing engine creates every
// DSP object.
#pragma once

// File name of the DSP module library inside a library folder.
constexpr const char* QmsModuleFileName = "libqmdsp.so.0";

// Loads folder + "libqmdsp.so.0" into the process-wide module handle; a null
// folder counts as an empty one, so the folder must end with a '/'. False
// when the library cannot be loaded or a library is already held: later
// creations through the handle then yield no object and the engine's
// classes fail to initialise or open.
bool QmsLoadModule(const char* folder);
