#pragma once

#include <QDialog>

#include <optional>

class QLineEdit;

// A small modal dialog that asks for one line of text: a prompt, an entry, "OK" and "Cancel".
// Return acts as OK, Escape and the window's close control as Cancel. Not resizable; it takes
// the application's input so the main window gets none while it is open. GUI thread only.
namespace orvi::ui {

class SimplePrompt final : public QDialog {
    Q_OBJECT

public:
    SimplePrompt(QWidget* master, const QString& title, const QString& prompt);

    QLineEdit* var = nullptr;           // the one entry
    std::optional<QString> result;      // the text on OK (possibly empty); nothing otherwise

    void _ok();
    void _cancel();

protected:
    void reject() override; // Escape and the close control
};

// Shows a SimplePrompt over `master`, processes events until it is closed, returns its result.
std::optional<QString> simple_prompt(QWidget* master, const QString& title, const QString& prompt);

} // namespace orvi::ui
