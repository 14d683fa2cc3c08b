#pragma once

#include <QString>

#include <optional>

class QWidget;

// Every dialog the window shows goes through this seam: the product shows real message boxes,
// the address prompt and the file dialog; tests answer them and see which one was shown.
// GUI thread only.
namespace orvi::ui {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    Dialogs() = default;
    Dialogs(const Dialogs&) = delete;
    Dialogs& operator=(const Dialogs&) = delete;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // A one-line text typed by the user, or nothing when cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) = 0;
    // A chosen file's path, or nothing when cancelled. `filters` as QFileDialog takes them.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filters) = 0;
};

// Modal message boxes, SimplePrompt and the platform's file dialog.
class WidgetDialogs final : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filters) override;
};

} // namespace orvi::ui
