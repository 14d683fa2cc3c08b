#include "ui/dialogs.h"

#include "ui/simple_prompt.h"

#include <QFileDialog>
#include <QMessageBox>

namespace orvi::ui {

void WidgetDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void WidgetDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void WidgetDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

std::optional<QString> WidgetDialogs::ask_text(QWidget* parent, const QString& title, const QString& prompt) {
    return simple_prompt(parent, title, prompt);
}

std::optional<QString> WidgetDialogs::open_file(QWidget* parent, const QString& title, const QString& filters) {
    const QString path = QFileDialog::getOpenFileName(parent, title, QString(), filters);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

} // namespace orvi::ui
