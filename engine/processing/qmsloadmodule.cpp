/*
 * Joins a folder with the library's file name and loads the module from that path.
 */
#include "qmsloadmodule.h"

#include "costring.h"
#include "qmsmodule.h"

bool QmsLoadModule(const char* folder)
{
    string_ext<char> path(folder ? folder : "");
    path += QmsModuleFileName;
    return Module->load(path.c_str());
}
