// QMPlayer's entry: "127.0.0.1" and the port on the command line.
#include "qmplayer.h"
#include "qmserviceframe.h"

int main(int argc, char** argv)
{
    return QMServiceMain<QMPlayerProvider>(argc, argv);
}
