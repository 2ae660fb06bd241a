/*
 * Fills and shows the About box. The constructor lays out what stays the same: fonts, the faint
 * beta mark and the links. FormShow adds the two version texts at each showing, because
 * VolumeControl and VersionSource are public fields that the caller sets after construction;
 * reading them in the constructor would find just their defaults.
 */
#include "app/About_U.h"

#include "ui_About_U.h"

#include "app/AppIcon.h"
#include "app/DialogPlacement.h"
#include "component/KestMurkwell_U.h"
#include "dialogs/DesignedLayout.h"
#include "util/BrelVersionRecord.h"

namespace {

// This build is the program's first beta.
constexpr int kBeta = 1;

} // namespace

TAbout_F::TAbout_F(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TAbout_F>())
{
    ui->setupUi(this);
    fitDesignedLayout(this, {}); // the designed 8-point font
    setWindowFlags((windowFlags() | Qt::WindowCloseButtonHint) & ~Qt::WindowContextHelpButtonHint);
    // Comes after fitDesignedLayout, so that the fitted size is the one that is locked.
    setFixedSize(size());
    ui->Image1->setPixmap(murkwellIcon().pixmap(32, 32));

    QFont name = ui->Label2->font();
    name.setBold(true);
    name.setPixelSize(16);
    ui->Label2->setFont(name);
    ui->Label2->adjustSize();

    // Drawn first, so every text lies over it; labels draw no background of their own.
    QFont beta(QStringLiteral("Arial"));
    beta.setBold(true);
    beta.setPixelSize(96);
    ui->lblBeta->setFont(beta);
    QPalette red = ui->lblBeta->palette();
    // Beneath the credit lines and the links, it is drawn faint, so that they stay readable.
    red.setColor(QPalette::WindowText, QColor(255, 0, 0, 64));
    ui->lblBeta->setPalette(red);
    ui->lblBeta->lower();
    // Hidden until FormShow has set the version text.
    ui->lblBeta->hide();

    ui->BrelURLLabel1->setText(QStringLiteral(MURKWELL_PROGRAM_AUTHORS_URL));
    ui->BrelURLLabel1->URL = QStringLiteral(MURKWELL_PROGRAM_AUTHORS_URL);
    ui->BrelURLLabel2->setText(QStringLiteral(MURKWELL_DRIVER_AUTHORS_URL));
    ui->BrelURLLabel2->URL = QStringLiteral(MURKWELL_DRIVER_AUTHORS_URL);
    // The casts give the list a single element type, which the loop needs to deduce it.
    for (QLabel* label : {ui->Label1, ui->Label4, ui->Label5, static_cast<QLabel*>(ui->BrelURLLabel1),
                          static_cast<QLabel*>(ui->BrelURLLabel2), ui->lblMurkwellVersion})
        label->adjustSize();

    connect(ui->pbOK, &QPushButton::clicked, this, &QDialog::accept);
    cancelOnEscape(this, ui->pbOK); // OK is also the cancel button
}

// Defaulted here, where Ui::TAbout_F is a complete type; unique_ptr can't delete it from the
// header's forward declaration.
TAbout_F::~TAbout_F() = default;

void TAbout_F::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    centreOnScreen(this);
    FormShow();
}

void TAbout_F::FormShow()
{
    ui->lblAppID->setText(QStringLiteral("v") + BrelFileVersionText(VersionSource) +
                          QStringLiteral(" BETA ") + QString::number(kBeta));
    ui->lblAppID->adjustSize();
    ui->lblBeta->show();
    QString driver =
        VolumeControl != nullptr ? QString::fromStdString(VolumeControl->DriverVersionText()) : QString();
    // With no version to report the label stays blank, without a lone caption.
    if (!driver.isEmpty())
        driver = QStringLiteral("Murkwell version installed: ") + driver;
    ui->lblMurkwellVersion->setText(driver);
    ui->lblMurkwellVersion->adjustSize();
    // Needs the width that adjustSize has just set: a 100-pixel label in a 300-pixel frame goes to
    // x = 100.
    ui->lblMurkwellVersion->move((frameGeometry().width() - ui->lblMurkwellVersion->width()) / 2,
                                 ui->lblMurkwellVersion->y());
}
