#pragma once

#include <QDialog>

#include <memory>

class TKestMurkwell;
namespace Ui {
class TAbout_F;
}

// The program's name and version, the credits with their links, and the version of the
// installed driver (empty while no volume is mounted: the driver answers only then).
class TAbout_F final : public QDialog
{
    Q_OBJECT

public:
    explicit TAbout_F(QWidget* parent = nullptr);
    ~TAbout_F() override;

    TKestMurkwell* VolumeControl = nullptr; // the main window's; not owned
    // The file whose version record is shown; empty for the running program.
    QString VersionSource;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();

    const std::unique_ptr<Ui::TAbout_F> ui;
};
