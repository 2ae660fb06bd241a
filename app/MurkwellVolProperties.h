#pragma once

#include <QDialog>

#include <memory>

class TKestMurkwell;
namespace Ui {
class TMurkwellVolProperties_F;
}

// One mounted drive's volume file, how it is mounted and the driver devices behind it, read
// once when shown. The value fields are read-only, so their text can be selected and copied.
class TMurkwellVolProperties_F final : public QDialog
{
    Q_OBJECT

public:
    explicit TMurkwellVolProperties_F(QWidget* parent = nullptr);
    ~TMurkwellVolProperties_F() override;

    char DriveLetter = '\0';
    TKestMurkwell* VolumeControl = nullptr; // the main window's; not owned

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();

    const std::unique_ptr<Ui::TMurkwellVolProperties_F> ui;
};
