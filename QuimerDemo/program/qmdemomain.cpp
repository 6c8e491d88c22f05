// The player program's entry: debug and trace messages are dropped, the
// toolkit's own settings stay in memory where no session bus keeps them,
// then the toolkit runs the application object.
#include <wx/log.h>

#include "desktopsettings.h"
#include "qmdemo.h"

wxIMPLEMENT_APP_NO_MAIN(QMPlayerApp);

int main(int argc, char** argv)
{
    wxLog::SetLogLevel(wxLOG_Info);
    osx_choose_desktop_settings_store();
    return wxEntry(argc, argv);
}
