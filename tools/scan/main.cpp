// kestrive-scan: the calendar scan without a window.
#include "scan_cli.h"

int main(int argc, char** argv)
{
    return kestrive::scan_cli_main(argc, argv);
}
