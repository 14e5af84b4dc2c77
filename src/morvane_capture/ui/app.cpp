#include "morvane_capture/ui/app.h"

#include <QApplication>

namespace morvane_capture::ui {

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Morvane");
    QApplication::setApplicationName("Morvane Capture");
    // The main window arrives with the desktop issues; nothing is shown yet.
    return 0;
}

}  // namespace morvane_capture::ui
