// The updater's entry: one window over the chosen radio, run until it is closed.
#include "main/backend.h"
#include "runtime/log.h"
#include "ui/app.h"
#include "ui/dialogs.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ORVI Kaleo Updater"));
    int status = 0;
    {
        orvi::ui::App window(orvi::backend::make_central(), std::make_unique<orvi::ui::WidgetDialogs>());
        if (orvi::backend::simulator_requested()) {
            orvi::log(orvi::backend::simulator_notice());
        }
        if (const auto problem = orvi::update::apply_environment(window.run_limits)) {
            orvi::log(*problem);
        }
        window.show();
        status = QApplication::exec();
    } // the window, its worker and its Bluetooth objects go before the application object
    return status;
}
