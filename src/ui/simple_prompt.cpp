/*
 * Builds a modal one-line text prompt and runs it to a result. Both buttons end in done(), which
 * ends the exec() that simple_prompt() waits in. The answer travels in `result`, so each path sets
 * it before closing.
 */
#include "ui/simple_prompt.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvi::ui {

namespace {
constexpr int ENTRY_CHARS = 32;
} // namespace

SimplePrompt::SimplePrompt(QWidget* master, const QString& title, const QString& prompt) : QDialog(master) {
    setWindowTitle(title);
    setModal(true);
    setWindowModality(Qt::ApplicationModal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize); // not resizable

    auto* label = new QLabel(prompt, this);
    column->addWidget(label);
    column->addSpacing(6);

    var = new QLineEdit(this);
    // A minimum width, not a limit on the text: at an average of 7 px per character it is 224 px.
    var->setMinimumWidth(var->fontMetrics().averageCharWidth() * ENTRY_CHARS);
    column->addWidget(var);
    column->addSpacing(12);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12); // 6 px on each side of each button
    buttons->addStretch(1);
    auto* ok_btn = new QPushButton(tr("OK"), this);
    auto* cancel_btn = new QPushButton(tr("Cancel"), this);
    ok_btn->setDefault(true); // Return acts as OK
    // Otherwise Cancel would become the default button when focused, and Return would cancel.
    cancel_btn->setAutoDefault(false);
    buttons->addWidget(ok_btn);
    buttons->addWidget(cancel_btn);
    buttons->addStretch(1);
    column->addLayout(buttons);

    connect(ok_btn, &QPushButton::clicked, this, &SimplePrompt::_ok);
    connect(cancel_btn, &QPushButton::clicked, this, &SimplePrompt::_cancel);
    var->setFocus();
}

void SimplePrompt::_ok() {
    // Empty text still counts as an answer, distinct from the nullopt of a cancel.
    result = var->text();
    done(QDialog::Accepted);
}

void SimplePrompt::_cancel() {
    result.reset();
    done(QDialog::Rejected);
}

// Cannot recurse, since _cancel() closes through done(), not reject().
void SimplePrompt::reject() { _cancel(); }

std::optional<QString> simple_prompt(QWidget* master, const QString& title, const QString& prompt) {
    SimplePrompt dialog(master, title, prompt);
    dialog.exec();
    return dialog.result;
}

} // namespace orvi::ui
