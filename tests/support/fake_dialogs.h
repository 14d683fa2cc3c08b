#pragma once

#include "ui/dialogs.h"

#include <QList>
#include <QStringList>

#include <deque>

// Answers the window's dialogs for a test and records every one shown, in order.
class FakeDialogs final : public orvi::ui::Dialogs {
public:
    struct Shown {
        QString kind; // "information", "warning", "error", "ask_text", "open_file"
        QString title;
        QString text;
    };

    // Shared with the test, which keeps a pointer while the window owns the object.
    QList<Shown> shown;
    std::deque<std::optional<QString>> text_answers; // for ask_text; nothing when empty
    std::deque<std::optional<QString>> file_answers; // for open_file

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
    std::optional<QString> open_file(QWidget*, const QString& title, const QString& filters) override {
        shown.append({QStringLiteral("open_file"), title, filters});
        return take(file_answers);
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
