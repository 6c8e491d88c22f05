// Makes the demo session in the folder named on the command line, or finds
// it there from an earlier run, and prints the two files to open.
#include <cstdio>
#include <string>

#include "exepath.h"
#include "qmdemosession.h"
#include "qmsloadmodule.h"

int main(int argc, char** argv)
{
    if (argc != 2 || !*argv[1]) {
        std::fprintf(stderr, "Usage: %s <folder>\n", argc > 0 ? argv[0] : "QMDemoSession");
        return 2;
    }
    const QMDemoSession session(argv[1]);
    if (!session.complete()) {
        // The DSP module lives in the library folder beside the programs.
        const std::string library = osx_get_executable_folder() + "../lib/";
        std::string reason;
        if (!QmsLoadModule(library.c_str()) || !session.make(reason)) {
            std::fprintf(stderr, "The demo session could not be made: %s\n",
                         reason.empty() ? "the DSP module could not be loaded." : reason.c_str());
            return 1;
        }
    }
    std::printf("Audio file:              %s\nFilter realisation file: %s\n", session.audio().c_str(),
                session.realisation().c_str());
    return 0;
}
