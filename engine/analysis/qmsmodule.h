// The process-wide handle on the DSP module library: each program loads the
// library into it once at start-up, and every part of the program creates
// its module objects through it.
#pragma once

#include "module.h"

// Constructed with the engine's static objects at program start and ended
// at program exit; holds no library until one is loaded.
extern OsiModule* const Module;
