// panel-statusd's entry point. The daemon's code is built once, into the
// library that the state screen program and the tests link as well; there
// its main is named panel_statusd_main (see CMakeLists.txt).
#include "StrToHex_test.h"

int main(int argc, char **argv)
{
    return panel_statusd_main(argc, argv);
}
