// The player program's entry: debug and trace messages are dropped, then
// the toolkit runs the application object.
#include <wx/log.h>

#include "qmdemo.h"

wxIMPLEMENT_APP_NO_MAIN(QMPlayerApp);

int main(int argc, char** argv)
{
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
