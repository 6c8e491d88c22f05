/*
 * Defines the module object that the process-wide Module pointer refers to.
 */
#include "qmsmodule.h"

namespace {

OsiModule ProcessModule;

} // namespace

OsiModule* const Module = &ProcessModule;
