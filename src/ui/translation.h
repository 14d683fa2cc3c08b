#pragma once

#include <QStringList>

class QCoreApplication;
class QLocale;

namespace orvi::ui {

// Installs on the application the window's own translation for the locale, built into the program as
// a Qt resource, and Qt's own (its dialogs' buttons) where the system has it. English, the texts of
// the source, needs neither. Returns whether the window's own translation was found.
bool install_translators(QCoreApplication& application, const QLocale& locale);

// The same for the languages a user reads, best first, as QLocale::uiLanguages() gives them
// ("de-AT", "en"): the first that the window has wins, unless English comes before it.
bool install_translators(QCoreApplication& application, const QStringList& languages);

} // namespace orvi::ui
