// Chooses the user's own folder for the file named by its one argument, in
// the cache folder XDG_CACHE_HOME names, as an open does, and prints the
// folder chosen or why none is. The working folder's tests run it under the
// preloaded fault library, which fails the system's calls on the cache's
// folders as a faulty medium would.
#include <cstdio>

#include "qmsworkingfolder.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    QMsWorkingFolder folder;
    const bool chosen = folder.choose("", argv[1]);
    std::fputs(chosen ? folder.path().c_str() : folder.reason().c_str(), stdout);
    return chosen ? 0 : 1;
}
