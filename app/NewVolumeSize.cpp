#include "app/NewVolumeSize.h"

#include "ui_NewVolumeSize.h"

#include "app/DialogPlacement.h"
#include "component/VolumeSize.h"
#include "dialogs/DesignedLayout.h"
#include "util/BrelFileDialogStart.h"
#include "util/FileDialogs.h"
#include "util/MessageBoxes.h"

#include <QFileDialog>
#include <QShowEvent>


TNewVolumeSize_F::TNewVolumeSize_F(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TNewVolumeSize_F>())
{
    ui->setupUi(this);
    fitDesignedLayout(this, {}); // the designed 8-point font
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_browseMargin = width() - ui->pbBrowse->x();
    setMinimumSize(size());
    setSizeGripEnabled(true);
    // Only the browse button fills the name in: it reads like a label, on the button face.
    QPalette face = ui->edFilename->palette();
    face.setColor(QPalette::Base, face.color(QPalette::Button));
    ui->edFilename->setPalette(face);

    SaveDialog = new QFileDialog(this);
    SaveDialog->setObjectName(QStringLiteral("SaveDialog"));
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setFileMode(QFileDialog::AnyFile);
    // The volume file is created by the driver, which refuses one that exists: asking here
    // whether to replace it would promise what cannot happen.
    SaveDialog->setOption(QFileDialog::DontConfirmOverwrite);
    SaveDialog->setOption(QFileDialog::HideNameFilterDetails);
    SaveDialog->setNameFilter(QStringLiteral("All files (*.*) (*)"));
    SaveDialog->setDefaultSuffix(QString());

    connect(ui->pbBrowse, &QPushButton::clicked, this, &TNewVolumeSize_F::pbBrowseClick);
    connect(ui->pbOK, &QPushButton::clicked, this, &TNewVolumeSize_F::pbOKClick);
    connect(ui->pbCancel, &QPushButton::clicked, this, &QDialog::reject);
    cancelOnEscape(this, ui->pbCancel);
    FormCreate();
}

TNewVolumeSize_F::~TNewVolumeSize_F() = default;

void TNewVolumeSize_F::FormCreate()
{
    Filename.clear();
    SizeInBytes = 0;
}

void TNewVolumeSize_F::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return; // shown again after being minimised: the same showing
    centreOnScreen(this);
    FormShow();
}

void TNewVolumeSize_F::FormShow()
{
    ui->edFilename->clear();
    SizeInBytes = 0;
    ui->cbSizeUnits->setCurrentIndex(0);
    ui->pbBrowse->setFocus(); // the first in keyboard order, as the dialog was designed
}

void TNewVolumeSize_F::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The name gets the room a wider dialog gives; "..." stays at its right end.
    ui->pbBrowse->move(width() - m_browseMargin, ui->pbBrowse->y());
    ui->edFilename->resize(ui->pbBrowse->x() - 3 - ui->edFilename->x(), ui->edFilename->height());
}

void TNewVolumeSize_F::pbBrowseClick()
{
    BrelPrepareFileDialog(SaveDialog, ui->edFilename->text());
    const QStringList chosen = FileDialogs::choose(*SaveDialog);
    if (chosen.isEmpty())
        return;
    ui->edFilename->setText(chosen.constFirst());
    ui->edFilename->setCursorPosition(0);
}

std::int64_t TNewVolumeSize_F::SizeOf(const QString& count, const QString& unit)
{
    return VolumeSizeInBytes(count.toStdString(), unit.toStdString());
}

void TNewVolumeSize_F::pbOKClick()
{
    if (ui->edFilename->text().isEmpty()) {
        MessageBoxes::WarningBox(this, QStringLiteral("Please specify a filename for the new volume file by clicking "
                                                      "the \r\n\"...\" button."));
        return;
    }
    SizeInBytes = SizeOf(ui->seSize->cleanText(), ui->cbSizeUnits->currentText());
    Filename = ui->edFilename->text().toStdString();
    accept();
}
