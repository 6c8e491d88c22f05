// QMUtil's entry: "127.0.0.1" and the port on the command line.
#include "qmserviceframe.h"
#include "qmutil.h"

int main(int argc, char** argv)
{
    return QMServiceMain<QMUtilitiesServiceProvider>(argc, argv);
}
