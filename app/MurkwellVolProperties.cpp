/*
 * Shows the details of one drive in a fixed-size dialog. The constructor only styles and places
 * the fields; the values are looked up by FormShow, which showEvent calls, so DriveLetter and
 * VolumeControl have to be set between construction and showing. A failed lookup leaves the dialog
 * open, with a placeholder in each field it would have filled.
 */
#include "app/MurkwellVolProperties.h"

#include "ui_MurkwellVolProperties.h"

#include "app/DialogPlacement.h"
#include "component/KestMurkwell_U.h"
#include "dialogs/DesignedLayout.h"
#include "util/MessageBoxes.h"

#include <algorithm>

TMurkwellVolProperties_F::TMurkwellVolProperties_F(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TMurkwellVolProperties_F>())
{
    ui->setupUi(this);
    // Fields that read like labels: no border, the button face behind them.
    for (QLineEdit* field :
         {ui->edDrive, ui->edVolumeFile, ui->edReadOnly, ui->edUserDevice, ui->edKernelDevice}) {
        QPalette p = field->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Button));
        field->setPalette(p);
    }
    // The designed 8-point font; where this system's is still wider than the designer's,
    // the labels keep their column and the values move right to make room.
    fitDesignedLayout(this, {});
    const QList<QLineEdit*> values{ui->edDrive, ui->edVolumeFile, ui->edReadOnly, ui->edUserDevice,
                                   ui->edKernelDevice};
    int labelsEnd = 0;
    for (QLabel* label : {ui->Label22, ui->Label5, ui->Label15, ui->Label7, ui->Label6})
        labelsEnd = std::max(labelsEnd, label->geometry().right() + 1);
    // The gap is four pixels past the widest label. With labels ending at 90 and values starting
    // at 80, room is 90 + 4 - 80 = 14: the values move right by 14 and the dialog becomes 354
    // wide. Zero or less means the labels already fit.
    const int room = labelsEnd + 4 - ui->edDrive->x();
    resize(340, height());
    if (room > 0) {
        for (QLineEdit* field : values)
            field->move(field->x() + room, field->y());
        resize(width() + room, height());
    }
    // Centred only now, since the width may just have grown.
    ui->pbOK->move((width() - ui->pbOK->width()) / 2, ui->pbOK->y());
    setFixedSize(size());
    connect(ui->pbOK, &QPushButton::clicked, this, &QDialog::accept);
    cancelOnEscape(this, ui->pbOK); // OK is also the cancel button
}

TMurkwellVolProperties_F::~TMurkwellVolProperties_F() = default;

void TMurkwellVolProperties_F::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    centreOnScreen(this);
    FormShow();
}

void TMurkwellVolProperties_F::FormShow()
{
    ui->edDrive->setText(QString(QLatin1Char(DriveLetter)) + QLatin1Char(':'));
    TMurkwellVolumeInfo info;
    // The null test comes first, so a dialog without a control takes the placeholder branch too.
    if (VolumeControl != nullptr && VolumeControl->VolumeInfoOfDrive(DriveLetter, info)) {
        ui->edVolumeFile->setText(QString::fromStdString(info.VolumeFilename));
        ui->edKernelDevice->setText(QString::fromStdString(info.KernelModeDevice));
        ui->edUserDevice->setText(QString::fromStdString(info.UserModeDevice));
        ui->edReadOnly->setText(info.ReadOnly ? tr("Readonly") : tr("Read/write"));
    } else {
        const QString unknown = tr("<Unknown>");
        for (QLineEdit* field : {ui->edVolumeFile, ui->edKernelDevice, ui->edUserDevice, ui->edReadOnly})
            field->setText(unknown);
        MessageBoxes::NoticeBox(this, QStringLiteral("Unable to get drive properties for drive ") +
                                          QLatin1Char(DriveLetter) + QLatin1Char(':'));
    }
    // setText leaves the cursor at the end, which would scroll a long path to its tail; position 0
    // shows its start.
    for (QLineEdit* field :
         {ui->edDrive, ui->edVolumeFile, ui->edReadOnly, ui->edUserDevice, ui->edKernelDevice})
        field->setCursorPosition(0);
}
