/*
 * Hands the process arguments to ui::main and exits with its result.
 */
#include "morvane_capture/ui/app.h"

int main(int argc, char** argv) { return morvane_capture::ui::main(argc, argv); }
