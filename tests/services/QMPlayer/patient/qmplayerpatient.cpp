// A build of the player for the tests that compare what it recorded on the
// null device with a render: its streams are patient, so that each block
// plays with the audio and the responses it should have however slowly a
// loaded or sanitized machine reads them. Built with the tests only, apart
// from the programs a user runs; "127.0.0.1" and the port on the command
// line, as QMPlayer's.
#include "qmplayer.h"
#include "qmserviceframe.h"

namespace {

class PatientPlayerProvider : public QMPlayerProvider {
public:
    explicit PatientPlayerProvider(const char* folder) : QMPlayerProvider(folder) { makePatient(); }
};

} // namespace

int main(int argc, char** argv)
{
    return QMServiceMain<PatientPlayerProvider>(argc, argv);
}
