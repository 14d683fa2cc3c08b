#pragma once

#include <QAbstractSpinBox>
#include <QLineEdit>

#include <optional>

// The sensor port field: its arrows step through 1 to 10, but typed text is not validated, so a
// technician can reach a port outside that range. port() reads the text as a whole number.
namespace orvi::ui {

class PortSpinBox final : public QAbstractSpinBox {
    Q_OBJECT

public:
    static constexpr int ARROW_MIN = 1;
    static constexpr int ARROW_MAX = 10;

    explicit PortSpinBox(QWidget* parent = nullptr);

    // The text as a whole number (blanks around it and one sign allowed), or nothing.
    std::optional<int> port() const;
    void set_port(int value);
    // The text field, for typing into it.
    QLineEdit* entry() const { return lineEdit(); }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    StepEnabled stepEnabled() const override;
};

} // namespace orvi::ui
