#pragma once

class QCoreApplication;
class QLocale;

namespace orvi::ui {

// Installs on the application the window's own translation for the locale, built into the program as
// a Qt resource, and Qt's own (its dialogs' buttons) where the system has it. English, the texts of
// the source, needs neither. Returns whether the window's own translation was found.
bool install_translators(QCoreApplication& application, const QLocale& locale);

} // namespace orvi::ui
