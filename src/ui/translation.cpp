#include "ui/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace orvi::ui {

bool install_translators(QCoreApplication& application, const QLocale& locale) {
    // Parented to the application, so that they live as long as it does.
    auto* qt_own = new QTranslator(&application);
    if (qt_own->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qt_own);
    } else {
        delete qt_own;
    }
    auto* window = new QTranslator(&application);
    if (window->load(locale, QStringLiteral("orvi-kaleo-updater"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
        QCoreApplication::installTranslator(window);
        return true;
    }
    delete window;
    return false;
}

} // namespace orvi::ui
