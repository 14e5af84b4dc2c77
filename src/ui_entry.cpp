#include "morvane_capture/support/process.h"
#include "morvane_capture/ui/app.h"

int main(int argc, char** argv) {
    morvane_capture::support::return_large_blocks_when_freed();
    return morvane_capture::ui::main(argc, argv);
}
