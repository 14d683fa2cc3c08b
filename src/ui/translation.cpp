#include "ui/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace orvi::ui {

namespace {

// Loads `name`_<language>.qm from `folder` and installs it; the translator belongs to the
// application, so that it lives as long as the application does.
bool install(QCoreApplication& application, const QString& name, const QString& language, const QString& folder) {
    auto* translator = new QTranslator(&application);
    // "de_AT" falls back to "de".
    if (!translator->load(name + QLatin1Char('_') + language, folder)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace

bool install_translators(QCoreApplication& application, const QLocale& locale) {
    // LANGUAGE may list several languages.
    return install_translators(application, locale.uiLanguages());
}

bool install_translators(QCoreApplication& application, const QStringList& languages) {
    // English is the source: a user who puts it before a language the window has reads English.
    for (QString language : languages) {
        language.replace(QLatin1Char('-'), QLatin1Char('_'));
        if (language == QLatin1String("C") || language == QLatin1String("en") ||
            language.startsWith(QLatin1String("en_"))) {
            return false;
        }
        if (install(application, QStringLiteral("orvi-kaleo-updater"), language, QStringLiteral(":/i18n"))) {
            install(application, QStringLiteral("qtbase"), language, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
            return true;
        }
    }
    return false;
}

} // namespace orvi::ui
