// linkprobe-cli: the command-line companion of the LinkProbe window.
#include "app/CliRunner.h"

int main(int argc, char** argv) {
    return lp::CliMain(argc, argv);
}
