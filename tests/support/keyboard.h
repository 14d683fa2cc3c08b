#pragma once

// The keyboard as the window's and dialogs' tests drive it: where the focus is, and a key pressed
// there.

#include <QAbstractSpinBox>
#include <QApplication>
#include <QTest>
#include <QWidget>

namespace orvi::test {

// Shows `window` and makes it the active one, so that keys go where the focus is (the offscreen
// platform activates no window by itself).
inline bool show_active(QWidget* window) {
    window->show();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

// The control that holds the keyboard focus: a spin box rather than its inner text field.
inline QWidget* focused_control() {
    QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && qobject_cast<QAbstractSpinBox*>(focus->parentWidget()) != nullptr) {
        return focus->parentWidget();
    }
    return focus;
}

// Presses `key` where the focus is, as the keyboard does.
inline void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus != nullptr);
    QTest::keyClick(focus, Qt::Key(key), modifiers);
}

} // namespace orvi::test
