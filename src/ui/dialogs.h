#pragma once

#include <QString>

#include <optional>

class QWidget;

// Every dialog the window shows goes through this seam, and so does handing a folder to the
// desktop: the product shows real message boxes, the address prompt and the file dialogs and
// opens the file manager; tests answer them and see which one was shown. GUI thread only.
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
    // A chosen file's path, or nothing when cancelled. `filters` as QFileDialog takes them; the
    // dialog opens in `folder` (empty: the platform's choice).
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filters,
                                             const QString& folder) = 0;
    // A path to save to, or nothing when cancelled; `suggested` is the path first offered.
    virtual std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& filters,
                                             const QString& suggested) = 0;
    // A question with two answers: true for `accept_text`, false for `reject_text` (also the
    // answer of Escape and of the close control).
    virtual bool confirm(QWidget* parent, const QString& title, const QString& question, const QString& accept_text,
                         const QString& reject_text) = 0;
    // Shows the local folder `path` in the desktop's file manager; false when that failed.
    virtual bool open_folder(const QString& path) = 0;
};

// Modal message boxes, SimplePrompt, the platform's file dialogs and file manager.
class WidgetDialogs final : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filters,
                                     const QString& folder) override;
    std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& filters,
                                     const QString& suggested) override;
    bool confirm(QWidget* parent, const QString& title, const QString& question, const QString& accept_text,
                 const QString& reject_text) override;
    bool open_folder(const QString& path) override;
};

} // namespace orvi::ui
