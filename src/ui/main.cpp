// The updater's entry: one window, run until it is closed.
#include "ui/app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ORVI Kaleo Updater"));
    int status = 0;
    {
        orvi::ui::App window;
        window.show();
        status = QApplication::exec();
    } // the window, its worker and its Bluetooth objects go before the application object
    return status;
}
