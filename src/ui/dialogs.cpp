/*
 * Puts the window's notices and questions on screen and turns the user's answer into a plain
 * value. The calls that show a dialog are modal and return only once it is closed. While a message
 * box or the prompt is up, events are still handled, so other GUI-thread code can run before the
 * call returns.
 */
#include "ui/dialogs.h"

#include "ui/simple_prompt.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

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

std::optional<QString> WidgetDialogs::open_file(QWidget* parent, const QString& title, const QString& filters,
                                                const QString& folder) {
    // Qt takes the folder before the filters, the reverse of this method's own order; both are
    // strings, so swapping them would still compile. A cancelled dialog gives an empty path.
    const QString path = QFileDialog::getOpenFileName(parent, title, folder, filters);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> WidgetDialogs::save_file(QWidget* parent, const QString& title, const QString& filters,
                                                const QString& suggested) {
    const QString path = QFileDialog::getSaveFileName(parent, title, suggested, filters);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

bool WidgetDialogs::confirm(QWidget* parent, const QString& title, const QString& question, const QString& accept_text,
                            const QString& reject_text) {
    QMessageBox box(QMessageBox::Question, title, question, QMessageBox::NoButton, parent);
    QPushButton* accept = box.addButton(accept_text, QMessageBox::AcceptRole);
    QPushButton* reject = box.addButton(reject_text, QMessageBox::RejectRole);
    // Return keeps the safe answer; only a deliberate choice takes the other.
    box.setDefaultButton(reject);
    // Escape and the close control count as a click on this button, so they answer false.
    box.setEscapeButton(reject);
    box.exec();
    // The button itself is compared, because exec() gives no standard button's value for custom
    // buttons.
    return box.clickedButton() == accept;
}

bool WidgetDialogs::open_folder(const QString& path) {
    // A file URL names the folder and nothing else: the path cannot become a command.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace orvi::ui
