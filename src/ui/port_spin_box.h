#pragma once

#include <QAbstractSpinBox>
#include <QLineEdit>
#include <QVariant>

#include <optional>

// The sensor port field: its arrows step through 1 to 10, but typed text is not validated, so a
// technician can reach a port outside that range. port() reads the text as a whole number.
//
// Qt's accessible interface of a spin box reads and writes the properties "value", "minimum",
// "maximum" and "stepSize"; these are given here, so assistive technology reads the number shown
// (a typed 42 included) and a value it sets is the port that is sent.
namespace orvi::ui {

class PortSpinBox final : public QAbstractSpinBox {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ accessible_value WRITE set_accessible_value)
    Q_PROPERTY(int minimum READ arrow_min CONSTANT)
    Q_PROPERTY(int maximum READ arrow_max CONSTANT)
    Q_PROPERTY(int stepSize READ arrow_step CONSTANT)

public:
    static constexpr int ARROW_MIN = 1;
    static constexpr int ARROW_MAX = 10;

    explicit PortSpinBox(QWidget* parent = nullptr);

    // The text as a whole number (blanks around it and one sign allowed), or nothing.
    std::optional<int> port() const;
    void set_port(int value);
    // The text field, for typing into it.
    QLineEdit* entry() const { return lineEdit(); }

    // The port as assistive technology sees it: the number shown, or nothing for another text.
    QVariant accessible_value() const;
    // Shows `value` when it is a whole number; anything else changes nothing.
    void set_accessible_value(const QVariant& value);
    static int arrow_min() { return ARROW_MIN; }
    static int arrow_max() { return ARROW_MAX; }
    static int arrow_step() { return 1; }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    StepEnabled stepEnabled() const override;
};

} // namespace orvi::ui
