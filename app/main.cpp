// r62-update: the "Update firmware" window and its command line.
#include "app/command_line.h"

int main(int argc, char** argv) {
    return app::Run(argc, argv);
}
