// QMAnalyser's entry: "127.0.0.1" and the port on the command line; the exit
// code is 0 in every case.
#include "qmanalyser.h"
#include "qmserviceframe.h"

int main(int argc, char** argv)
{
    QMServiceIgnoreBrokenPipe();
    const string_ext<char> folder = QMServiceLibraryFolder();
    auto* provider = new QMAnalyserServiceProvider(folder.c_str());
    provider->run(argc, argv);
    delete provider;
    return 0;
}
