#pragma once

#include <QSpinBox>

// The volume size dialog's spin edit: the user may type any text, and it counts as the size
// rules say (a number below 1 as 1, above 9999 as 9999, text that is no whole number as 1)
// instead of the box putting its previous value back, which would make a volume of a size
// nobody asked for.
class VolumeSizeSpinBox final : public QSpinBox
{
    Q_OBJECT

public:
    explicit VolumeSizeSpinBox(QWidget* parent = nullptr);

protected:
    QValidator::State validate(QString& text, int& position) const override;
    int valueFromText(const QString& text) const override;
};
