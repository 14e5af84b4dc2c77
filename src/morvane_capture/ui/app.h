#pragma once

namespace morvane_capture::ui {

/// Runs the desktop program and returns its exit status.
int main(int argc, char** argv);

}  // namespace morvane_capture::ui
