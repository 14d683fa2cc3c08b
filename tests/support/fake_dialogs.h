#pragma once

#include "ui/dialogs.h"

#include <QList>
#include <QStringList>

#include <deque>

// Answers the window's dialogs for a test and records every one shown, in order.
class FakeDialogs final : public orvi::ui::Dialogs {
public:
    struct Shown {
        QString kind; // "information", "warning", "error", "ask_text", "open_file", "save_file",
                      // "confirm", "open_folder"
        QString title;
        QString text; // the message, the prompt, the filters, the question or the folder
    };

    // Shared with the test, which keeps a pointer while the window owns the object.
    QList<Shown> shown;
    std::deque<std::optional<QString>> text_answers; // for ask_text; nothing when empty
    std::deque<std::optional<QString>> file_answers; // for open_file
    std::deque<std::optional<QString>> save_answers; // for save_file
    std::deque<bool> confirm_answers;                // for confirm; false (the reject button) when empty
    QStringList open_file_folders;                   // the folder each open_file was shown in
    QStringList save_suggestions;                    // the path each save_file offered
    QList<QStringList> confirm_buttons;              // the accept and reject texts of each confirm
    bool open_folder_result = true;

    void information(QWidget*, const QString& title, const QString& text) override {
        shown.append({QStringLiteral("information"), title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        shown.append({QStringLiteral("warning"), title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        shown.append({QStringLiteral("error"), title, text});
    }
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& prompt) override {
        shown.append({QStringLiteral("ask_text"), title, prompt});
        return take(text_answers);
    }
    std::optional<QString> open_file(QWidget*, const QString& title, const QString& filters,
                                     const QString& folder) override {
        shown.append({QStringLiteral("open_file"), title, filters});
        open_file_folders << folder;
        return take(file_answers);
    }
    std::optional<QString> save_file(QWidget*, const QString& title, const QString& filters,
                                     const QString& suggested) override {
        shown.append({QStringLiteral("save_file"), title, filters});
        save_suggestions << suggested;
        return take(save_answers);
    }
    bool confirm(QWidget*, const QString& title, const QString& question, const QString& accept_text,
                 const QString& reject_text) override {
        shown.append({QStringLiteral("confirm"), title, question});
        confirm_buttons << QStringList{accept_text, reject_text};
        if (confirm_answers.empty()) {
            return false;
        }
        const bool answer = confirm_answers.front();
        confirm_answers.pop_front();
        return answer;
    }
    bool open_folder(const QString& path) override {
        shown.append({QStringLiteral("open_folder"), QString(), path});
        return open_folder_result;
    }

    QStringList titles() const {
        QStringList out;
        for (const auto& s : shown) {
            out << s.title;
        }
        return out;
    }

private:
    static std::optional<QString> take(std::deque<std::optional<QString>>& answers) {
        if (answers.empty()) {
            return std::nullopt;
        }
        const bool answered = answers.front().has_value();
        const QString text = answered ? *answers.front() : QString();
        answers.pop_front();
        return answered ? std::optional<QString>(text) : std::nullopt;
    }
};
