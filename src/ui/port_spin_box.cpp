/*
 * Keeps the port as the text of the field and nowhere else; every reader parses that text anew.
 * The arrows and assistive technology write through the same set_port(), so a change from either
 * is announced like typing. Only the arrows are held to the range.
 */
#include "ui/port_spin_box.h"

#include "update/request.h"

#include <QAccessible>
#include <QLineEdit>
#include <QStyleOptionSpinBox>

#include <algorithm>

namespace orvi::ui {

namespace {
constexpr int WIDTH_CHARS = 5;
} // namespace

PortSpinBox::PortSpinBox(QWidget* parent) : QAbstractSpinBox(parent) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    // Set before the signal is connected, so the first value is not announced as a change.
    set_port(ARROW_MIN);
    // Screen readers hear the new number as it is typed or stepped.
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] {
        QAccessibleValueChangeEvent event(this, accessible_value());
        QAccessible::updateAccessibility(&event);
    });
}

QVariant PortSpinBox::accessible_value() const {
    const auto value = port();
    return value ? QVariant(*value) : QVariant();
}

void PortSpinBox::set_accessible_value(const QVariant& value) {
    bool ok = false;
    // Going through text accepts a number as well as a string such as " 7 ".
    const int number = value.toString().trimmed().toInt(&ok, 10);
    if (ok) {
        set_port(number);
    }
}

std::optional<int> PortSpinBox::port() const { return update::parse_port(lineEdit()->text()); }

void PortSpinBox::set_port(int value) { lineEdit()->setText(QString::number(value)); }

void PortSpinBox::stepBy(int steps) {
    // When the text is no number, the start is chosen so that any step lands on 1. From a typed
    // 42, a step up or down gives 10, because the sum is clamped.
    const int from = port().value_or(ARROW_MIN - steps);
    set_port(std::clamp(from + steps, ARROW_MIN, ARROW_MAX));
    selectAll();
}

QAbstractSpinBox::StepEnabled PortSpinBox::stepEnabled() const {
    if (isReadOnly() || !isEnabled()) {
        return StepNone;
    }
    const auto value = port();
    StepEnabled enabled = StepNone;
    // A typed 42 leaves only the down arrow enabled, a typed 0 only the up arrow, and unreadable
    // text both.
    if (!value || *value < ARROW_MAX) {
        enabled |= StepUpEnabled;
    }
    if (!value || *value > ARROW_MIN) {
        enabled |= StepDownEnabled;
    }
    return enabled;
}

QValidator::State PortSpinBox::validate(QString& /*input*/, int& /*pos*/) const {
    return QValidator::Acceptable; // checked when the update is requested
}

QSize PortSpinBox::sizeHint() const {
    ensurePolished();
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    // Room for five digits, wider than the arrows' range needs, since longer ports can be typed.
    const int text_width = fontMetrics().horizontalAdvance(QString(WIDTH_CHARS, QLatin1Char('0')));
    const QSize hint(text_width + 8, lineEdit()->sizeHint().height());
    return style()->sizeFromContents(QStyle::CT_SpinBox, &option, hint, this);
}

QSize PortSpinBox::minimumSizeHint() const { return sizeHint(); }

} // namespace orvi::ui
