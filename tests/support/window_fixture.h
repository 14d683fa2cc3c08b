#pragma once

// The window as the tests drive it: real widgets over a central the test chooses, dialogs
// answered by FakeDialogs, and the run's waits bounded for a test.

#include "support/fake_dialogs.h"
#include "ui/app.h"

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <memory>

namespace orvi::test {

using namespace std::chrono_literals;

// Bounds for a simulated device that answers at once: each wait that should end does so far sooner.
inline update::RunLimits quick_limits() {
    update::RunLimits limits;
    limits.connect = 1s;
    limits.connection_event = 300ms;
    limits.reply = 300ms;
    limits.reboot_grace = 20ms;
    return limits;
}

struct WindowFixture {
    FakeDialogs* dialogs = nullptr; // owned by the window
    std::unique_ptr<ui::App> app;

    WindowFixture(std::unique_ptr<ble::Central> central, const update::RunLimits& limits,
                  std::chrono::milliseconds scan_time) {
        auto owned = std::make_unique<FakeDialogs>();
        dialogs = owned.get();
        app = std::make_unique<ui::App>(std::move(central), std::move(owned));
        app->tuning().scan_time = scan_time;
        app->tuning().run_limits = limits;
    }

    // Clicks Scan and waits until the scan has ended.
    bool scan(int bound_ms) {
        QTest::mouseClick(app->scan_btn, Qt::LeftButton);
        return QTest::qWaitFor([&] { return app->scan_btn->isEnabled() && app->scan_task().isFinished(); },
                               bound_ms);
    }

    // Clicks Update and waits until the window shows the outcome: a message box (not the address
    // prompt) and the buttons enabled again.
    bool update_and_wait(int bound_ms) {
        const qsizetype before = dialogs->shown.size();
        QTest::mouseClick(app->update_btn, Qt::LeftButton);
        return QTest::qWaitFor(
            [&] {
                return app->update_btn->isEnabled() && dialogs->shown.size() > before &&
                       dialogs->shown.back().kind != QLatin1String("ask_text");
            },
            bound_ms);
    }

    QStringList lines() const {
        QStringList out;
        for (int i = 0; i < app->devices_list->count(); ++i) {
            out << app->devices_list->item(i)->text();
        }
        return out;
    }

    QString log_view() const { return app->log_text->toPlainText(); }
};

} // namespace orvi::test
