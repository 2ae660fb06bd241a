#include "app/VolumeSizeSpinBox.h"

#include "component/VolumeSize.h"

VolumeSizeSpinBox::VolumeSizeSpinBox(QWidget* parent)
    : QSpinBox(parent)
{
}

QValidator::State VolumeSizeSpinBox::validate(QString&, int&) const
{
    return QValidator::Acceptable;
}

int VolumeSizeSpinBox::valueFromText(const QString& text) const
{
    // The same rules as the size itself, in units of one.
    return static_cast<int>(VolumeSizeInBytes(text.trimmed().toStdString(), "MB") >> 20);
}
