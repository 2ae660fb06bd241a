#include "app/MurkwellMain.h"

#include "ui_MurkwellMain.h"

#include "app/About_U.h"
#include "app/AppIcon.h"
#include "app/DialogPlacement.h"
#include "app/FormatDrive.h"
#include "app/MurkwellVolProperties.h"
#include "app/NewVolumeSize.h"

#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"
#include "platform/DriveDescription.h"
#include "platform/DriveFormat.h"
#include "platform/DriveUsers.h"
#include "platform/VolumeReencryption.h"
#include "platform/Win32Api.h"
#include "util/BusyCursor.h"
#include "util/FileDialogs.h"
#include "util/FramedPlacement.h"
#include "util/MessageBoxes.h"

#include <QStatusBar>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>
#include <QMenu>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cstdio>

namespace {

const QString kDriverStopped =
    QStringLiteral("The Murkwell driver has stopped: its drives are gone. Start it again with: corbenix start");

// Where a row keeps its drive's letter: its caption is for people.
constexpr int kLetterRole = Qt::UserRole + 1;

// The window as designed, frame included.
constexpr int kDesignedWidth = 334;
constexpr int kDesignedHeight = 206;

const QString kActivationFailure = QStringLiteral(
    "Unable to initialize support for Murkwell.\r\n\r\nPlease ensure that Murkwell is installed; if you have only\r\n"
    "just installed Murkwell, please reboot and try again.");
const QString kNoFreeDevice =
    QStringLiteral("Your volume could not be mounted at this time as there are\r\nno suitable Murkwell devices "
                   "free.\r\n\r\nPlease dismount one or more volumes, and try again.");
const QString kMountFailure = QStringLiteral("An error occured while trying to mount your volume file");
const QString kCreateNoFreeDevice =
    QStringLiteral("Your volume could not be created at this time as there are\r\nno suitable Murkwell devices "
                   "free.\r\n\r\nPlease dismount one or more volumes, and try again.");
const QString kCreateFailure = QStringLiteral("An error occured while trying to create your volume file");

// "E:, G:" for "EG".
QString driveListText(const std::string& letters)
{
    QString text;
    for (const char letter : letters) {
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        text += QLatin1Char(letter);
        text += QLatin1Char(':');
    }
    return text;
}

// The local files of a drop, in the order it lists them; anything else is left out.
QStringList localFilesOf(const QMimeData* data)
{
    QStringList files;
    if (data == nullptr || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            files << url.toLocalFile();
    return files;
}

} // namespace

TMurkwellMain_F::TMurkwellMain_F(QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::TMurkwellMain_F>())
    , m_owner(std::make_unique<TComponent>())
{
    ui->setupUi(this);
    m_kest = new TKestMurkwell(m_owner.get());

    pmDrives = new QMenu(this);
    pmDrives->setObjectName(QStringLiteral("pmDrives"));
    QAction* pmDismount = pmDrives->addAction(tr("&Dismount"));
    pmDismount->setObjectName(QStringLiteral("pmDismount"));
    QAction* pmDismountAll = pmDrives->addAction(tr("Dismount &all"));
    pmDismountAll->setObjectName(QStringLiteral("pmDismountAll"));
    pmDrives->addSeparator()->setObjectName(QStringLiteral("N2"));
    QAction* pmProperties = pmDrives->addAction(tr("&Properties"));
    pmProperties->setObjectName(QStringLiteral("pmProperties"));
    connect(ui->lvDrives, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmDrives->popup(ui->lvDrives->viewport()->mapToGlobal(at)); });

    connect(ui->lvDrives, &QTreeWidget::itemSelectionChanged, this, &TMurkwellMain_F::lvDrivesChange);
    connect(ui->lvDrives, &QTreeWidget::clicked, this, &TMurkwellMain_F::lvDrivesClick);
    connect(ui->miExit, &QAction::triggered, this, &TMurkwellMain_F::miExitClick);
    connect(ui->miRefresh, &QAction::triggered, this, &TMurkwellMain_F::miRefreshClick);
    connect(ui->miCreate, &QAction::triggered, this, &TMurkwellMain_F::miCreateClick);
    connect(ui->miMount, &QAction::triggered, this, &TMurkwellMain_F::miMountClick);
    connect(ui->miDismount, &QAction::triggered, this, &TMurkwellMain_F::miDismountClick);
    connect(ui->miDismountAll, &QAction::triggered, this, &TMurkwellMain_F::miDismountAllClick);
    connect(pmDismount, &QAction::triggered, this, &TMurkwellMain_F::pmDismountClick);
    connect(pmDismountAll, &QAction::triggered, this, &TMurkwellMain_F::pmDismountAllClick);
    connect(ui->lvDrives, &QTreeWidget::itemDoubleClicked, this, &TMurkwellMain_F::lvDrivesDblClick);
    connect(ui->miProperties, &QAction::triggered, this, &TMurkwellMain_F::miPropertiesClick);
    connect(pmProperties, &QAction::triggered, this, &TMurkwellMain_F::pmPropertiesClick);
    connect(ui->About1, &QAction::triggered, this, &TMurkwellMain_F::About1Click);
    setWindowIcon(murkwellIcon());

    // Every file, several at once; the list in the order chosen. "*.*" means every file on
    // the platform the program was written for: here the pattern is "*", and the caption
    // shows the designed text.
    OpenDialog = new QFileDialog(this);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setFileMode(QFileDialog::ExistingFiles);
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setOption(QFileDialog::HideNameFilterDetails);
    OpenDialog->setNameFilter(QStringLiteral("All files (*.*) (*)"));
    OpenDialog->setSizeGripEnabled(true);
    // The list's client area is its viewport, which is resized after the list itself.
    ui->lvDrives->viewport()->installEventFilter(this);

    FormCreate();
}

TMurkwellMain_F::~TMurkwellMain_F()
{
    // The notices come on the platform's thread: stop them before anything they reach goes.
    m_deviceChanges.reset();
}

void TMurkwellMain_F::FormCreate()
{
    try {
        m_kest->SetActive(true);
    } catch (...) {
        // Only whether it became active counts.
    }
    m_activated = m_kest->Active();
    if (!m_activated) {
        // The box keeps its words; whoever started the program from a terminal learns there how
        // to start the driver where no service manager does it for them.
        std::fprintf(stderr, "%s\n", m_kest->DriverInstalled()
                                         ? "MurkwellGUI: the Murkwell driver service is not running; start it with: "
                                           "corbenix start"
                                         : "MurkwellGUI: the Murkwell driver service is not installed; install and "
                                           "start it with: corbenix install && corbenix start");
        MessageBoxes::ErrorBox(this, kActivationFailure);
        return;
    }
    SetupDriveList();
    // Files dropped from the desktop are mounted; the window takes them.
    setAcceptDrops(true);
    // Every change of the driver's devices or drive letters, from this program or any other,
    // rebuilds the list. The notice comes from another thread: queue the refresh onto ours,
    // once however many notices arrive before it runs.
    m_deviceChanges = win32::current().SubscribeDeviceChanges([this] {
        if (!m_refreshQueued.exchange(true))
            QMetaObject::invokeMethod(this, "WMDeviceChange", Qt::QueuedConnection);
    });
}

void TMurkwellMain_F::SetupDriveList()
{
    QTreeWidget* lv = ui->lvDrives;
    lv->setIconSize(m_driveIcons.imageSize());
    lv->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lv->setHeaderHidden(false);
    lv->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv->setColumnCount(2);
    lv->setHeaderLabels({tr("Drive"), tr("Volume")});
    lv->header()->setStretchLastSection(false);
    lv->header()->setSectionResizeMode(QHeaderView::Interactive);
    lv->setColumnWidth(0, 100);
    lv->setColumnWidth(1, lv->viewport()->width() - lv->columnWidth(0) - m_driveIcons.imageSize().width());
}

void TMurkwellMain_F::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        centreOnScreen(this);
        // The designed size is the window's outer size, its frame included.
        fitOuterSizeWhenFramed(this, QSize(kDesignedWidth, kDesignedHeight));
        FormShow();
    }
}

void TMurkwellMain_F::FormShow()
{
    RefreshDriveList();
    EnableMenuItems();
}

void TMurkwellMain_F::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TMurkwellMain_F::ShowStatus(const QString& text)
{
    // Cut where the line ends, it says it is cut: a folder's name cut short would look like
    // another folder. The whole of it is the line's tooltip.
    m_statusText = text;
    QStatusBar* bar = statusBar();
    bar->setToolTip(text);
    if (text.isEmpty()) {
        bar->clearMessage();
        return;
    }
    // The line spans the window, less its size grip and margins (the bar itself may not be laid
    // out yet when it is first made).
    const int room = std::max(width() - bar->style()->pixelMetric(QStyle::PM_SizeGripSize) -
                                  2 * bar->style()->pixelMetric(QStyle::PM_LayoutLeftMargin),
                              0);
    bar->showMessage(bar->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
}

void TMurkwellMain_F::FormResize()
{
    SizeVolumeColumn();
    if (!m_statusText.isEmpty())
        ShowStatus(m_statusText);
}

bool TMurkwellMain_F::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->lvDrives->viewport() && event->type() == QEvent::Resize)
        lvDrivesResize();
    return QMainWindow::eventFilter(watched, event);
}

void TMurkwellMain_F::lvDrivesResize()
{
    SizeVolumeColumn();
}

void TMurkwellMain_F::SizeVolumeColumn()
{
    QTreeWidget* lv = ui->lvDrives;
    if (lv->columnCount() < 2)
        return;
    lv->setColumnWidth(1, lv->viewport()->width() - lv->columnWidth(0) - m_driveIcons.imageSize().width());
}

void TMurkwellMain_F::RefreshDriveList()
{
    QTreeWidget* lv = ui->lvDrives;
    lv->clear();
    m_driveIcons.clear();
    if (!m_activated)
        return;
    const std::string letters = m_kest->MountedDrives();
    for (char letter : letters) {
        TMurkwellVolumeInfo info;
        if (!m_kest->VolumeInfoOfDrive(letter, info))
            continue; // gone since it was listed
        auto* row = new QTreeWidgetItem(lv);
        row->setText(0, QStringLiteral("     ") + QLatin1Char(letter) + QLatin1Char(':'));
        row->setData(0, kLetterRole, static_cast<int>(letter));
        row->setText(1, QString::fromStdString(info.VolumeFilename));
        // Where a person looks for the drive's files, with no file manager to show them.
        const QString whereFiles = FilesText(letter);
        row->setToolTip(0, whereFiles);
        row->setToolTip(1, whereFiles);
        row->setData(1, Qt::UserRole, whereFiles);
        const bool cd = info.UserModeDevice.find("Cd") != std::string::npos;
        const int image = DriveIconIndex(letter, cd);
        if (image >= 0) {
            row->setIcon(0, m_driveIcons.icon(image));
            row->setData(0, Qt::UserRole, image);
        }
    }
    lv->setIconSize(m_driveIcons.imageSize());
    // The first icon may have grown the image size, which the volume column makes room for.
    SizeVolumeColumn();
    lv->clearSelection();
    lv->setCurrentItem(nullptr);
    // New rows are changes of the list, as a selection change is: the menu follows them.
    lvDrivesChange();
}

int TMurkwellMain_F::DriveIconIndex(char /*drive*/, bool cdDevice)
{
    // The desktop's theme icons stand for the drive kinds, drawn at the large icon size as
    // the shell's system list would; the style's own icons where the theme has none.
    const QIcon themed = QIcon::fromTheme(cdDevice ? QStringLiteral("media-optical") : QStringLiteral("drive-harddisk"));
    const QIcon icon = !themed.isNull() ? themed
                                        : style()->standardIcon(cdDevice ? QStyle::SP_DriveCDIcon : QStyle::SP_DriveHDIcon);
    if (icon.isNull())
        return -1;
    const int large = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const QSize size = m_driveIcons.imageSize().expandedTo(QSize(large, large));
    m_driveIcons.setImageSize(size);
    // Drawn at exactly the list's size: a theme that has only a small disk icon and a large
    // CD icon must not give rows of two heights and captions in two columns.
    // QIcon never draws a pixmap larger than the largest it has, so a small one is scaled up.
    QPixmap drawn = icon.pixmap(size);
    if (drawn.size() != size)
        drawn = drawn.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap image(size);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.drawPixmap((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2, drawn);
    }
    return m_driveIcons.add(QIcon(image));
}

char TMurkwellMain_F::DriveOfItem(const QTreeWidgetItem* item) const
{
    return static_cast<char>(item->data(0, kLetterRole).toInt());
}

void TMurkwellMain_F::EnableMenuItems()
{
    const bool selected = !ui->lvDrives->selectedItems().isEmpty();
    const bool rows = ui->lvDrives->topLevelItemCount() > 0;
    ui->miDismount->setEnabled(selected);
    ui->miProperties->setEnabled(selected);
    ui->miDismountAll->setEnabled(rows);
    findChild<QAction*>(QStringLiteral("pmDismount"))->setEnabled(selected);
    findChild<QAction*>(QStringLiteral("pmProperties"))->setEnabled(selected);
    findChild<QAction*>(QStringLiteral("pmDismountAll"))->setEnabled(rows);
}

void TMurkwellMain_F::lvDrivesChange()
{
    EnableMenuItems();
    ShowSelectedDrivesFolder();
}

QString TMurkwellMain_F::FilesText(char letter)
{
    // As the command-line tool says it: one description of a drive for both.
    const win32::DriveDescription d = win32::describeDrive(letter, win32::driveContents(letter));
    const QString drive = QLatin1Char(letter) + QStringLiteral(": ");
    QString text = drive + QString::fromStdString(d.phrase);
    for (const std::string& besides : d.besides)
        text += QStringLiteral("; ") + drive + QString::fromStdString(besides);
    return text;
}

void TMurkwellMain_F::ShowSelectedDrivesFolder()
{
    const QList<QTreeWidgetItem*> selected = ui->lvDrives->selectedItems();
    if (selected.isEmpty()) {
        ShowStatus(m_driverStopped ? kDriverStopped : QString());
        return;
    }
    // The upper of the selected rows, as Explore takes it.
    QTreeWidgetItem* upper = selected.front();
    for (QTreeWidgetItem* row : selected)
        if (ui->lvDrives->indexOfTopLevelItem(row) < ui->lvDrives->indexOfTopLevelItem(upper))
            upper = row;
    ShowStatus(upper->data(1, Qt::UserRole).toString());
}

void TMurkwellMain_F::lvDrivesClick()
{
    EnableMenuItems();
}

void TMurkwellMain_F::WMDeviceChange()
{
    m_refreshQueued = false;
    RefreshDriveList();
    LookAtTheDriver();
}

void TMurkwellMain_F::LookAtTheDriver()
{
    // A notice comes when the driver goes, too: the list empties, and the window says why.
    const bool stopped = !m_kest->ServiceRunning();
    if (stopped == m_driverStopped)
        return;
    m_driverStopped = stopped;
    ShowSelectedDrivesFolder();
}

void TMurkwellMain_F::miExitClick()
{
    close();
}

void TMurkwellMain_F::miRefreshClick()
{
    RefreshDriveList();
}

void TMurkwellMain_F::miCreateClick()
{
    // Made for this one create, without an owner, and freed on every way out of here.
    const auto sizeDialog = std::make_unique<TNewVolumeSize_F>();
    if (sizeDialog->exec() != QDialog::Accepted)
        return;
    char drive = '\0';
    {
        const BusyWork creating(false); // busy once the password dialog has closed
        drive = m_kest->CreateVolume(sizeDialog->Filename, sizeDialog->SizeInBytes);
    }
    if (drive == '\0') {
        switch (m_kest->LastErrorCode()) {
        case errUserCancel:
            break;
        case errNoFreeDevice:
            MessageBoxes::ErrorBox(this, kCreateNoFreeDevice);
            break;
        default:
            MessageBoxes::ErrorBox(this, kCreateFailure);
            break;
        }
        return;
    }
    const QString question = QStringLiteral("The new volume has been created, and mounted as drive ") +
                             QLatin1Char(drive) + QStringLiteral(":") + QStringLiteral("\r\n") +
                             QStringLiteral("\r\n") +
                             QStringLiteral("Before this drive can be used, it must be formatted first.") +
                             QStringLiteral("\r\n") + QStringLiteral("Do you wish to format this volume now?");
    if (MessageBoxes::ConfirmationBox(this, question))
        SHFormatDrive(this, static_cast<unsigned>(drive - 'A'), SHFMT_ID_DEFAULT, SHFMT_OPT_FULL);
    RefreshDriveList();
}

void TMurkwellMain_F::miMountClick()
{
    const QStringList chosen = FileDialogs::choose(*OpenDialog);
    if (chosen.isEmpty())
        return;
    TStringList files;
    for (const QString& file : chosen)
        files.Add(file.toStdString());
    MountVolumeFiles(files, false);
}

void TMurkwellMain_F::MountVolumeFiles(const TStringList& given, bool readOnly)
{
    // A volume part-way through re-encryption holds sectors under two keys: no password
    // mounts it, so none is asked for; the user is told how to finish it instead.
    TStringList files;
    QString partWay;
    for (int i = 0; i < given.Count(); ++i) {
        const std::string file(given[i].view());
        if (const std::string why = win32::reencryptionRefusal(file, file); !why.empty())
            partWay += QStringLiteral("\n\n") + QString::fromStdString(why);
        else
            files.Add(file);
    }
    if (!partWay.isEmpty())
        MessageBoxes::ErrorBox(this, kMountFailure + partWay);
    if (files.Count() == 0)
        return;
    std::string drives;
    bool mountedAny = false;
    {
        const BusyWork mounting(false); // busy once the password dialog has closed
        mountedAny = m_kest->MountFiles(files, drives, readOnly);
    }
    if (mountedAny) {
        std::string mounted;
        for (const char letter : drives)
            if (letter != '\0')
                mounted += letter;
        const QString text = (mounted.size() == 1 ? QStringLiteral("Your Murkwell volume has been mounted as drive: ")
                                                  : QStringLiteral("Your Murkwell volumes have been mounted as drives: ")) +
                             driveListText(mounted);
        RefreshDriveList();
        MessageBoxes::NoticeBox(this, text);
        WarnOfDrivesWithoutFileSystem(mounted);
        return;
    }
    switch (m_kest->LastErrorCode()) {
    case errUserCancel:
        break;
    case errNoFreeDevice:
        MessageBoxes::ErrorBox(this, kNoFreeDevice);
        break;
    default:
        MessageBoxes::ErrorBox(this, kMountFailure);
        break;
    }
}

void TMurkwellMain_F::WarnOfDrivesWithoutFileSystem(const std::string& mounted)
{
    // A wrong password or cipher is not detected: it gives other bytes, in which no file system
    // is found. Nothing else would tell the user, who would take the notice for success.
    // A damaged one is not raw: it is told so, with what repairs it, and kept.
    std::string raw;
    for (const char letter : mounted) {
        const win32::DriveContents contents = win32::driveContents(letter);
        const win32::DriveDescription d = win32::describeDrive(letter, contents);
        if (d.state == win32::DriveDescription::State::NoFileSystem)
            raw += letter;
        else if (d.state == win32::DriveDescription::State::Damaged)
            MessageBoxes::WarningBox(this, QStringLiteral("Drive ") + QLatin1Char(letter) +
                                               QStringLiteral(": is mounted, but its files are not shown: its file "
                                                              "system is damaged (") +
                                               QString::fromStdString(contents.damage) +
                                               QStringLiteral(").\r\nRepair it with: murkwell check ") +
                                               QLatin1Char(letter) + QStringLiteral(" --repair"));
    }
    if (raw.empty())
        return;
    const bool one = raw.size() == 1;
    const QString text = (one ? QStringLiteral("Drive ") : QStringLiteral("Drives ")) + driveListText(raw) +
                         (one ? QStringLiteral(" is mounted, but no file system was recognised on it")
                              : QStringLiteral(" are mounted, but no file system was recognised on them")) +
                         QStringLiteral(": the password or the cipher may be wrong.") + QStringLiteral("\r\n") +
                         (one ? QStringLiteral("Do you wish to dismount it?")
                              : QStringLiteral("Do you wish to dismount them?"));
    if (!MessageBoxes::WarningQuestion(this, text))
        return;
    std::string failed;
    for (const char letter : raw)
        if (!m_kest->DismountDrive(letter, false))
            failed += letter;
    if (!failed.empty())
        ReportDismountFailures(failed);
    RefreshDriveList();
}

void TMurkwellMain_F::dragEnterEvent(QDragEnterEvent* event)
{
    if (m_activated && !localFilesOf(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TMurkwellMain_F::dragMoveEvent(QDragMoveEvent* event)
{
    if (m_activated && !localFilesOf(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TMurkwellMain_F::dropEvent(QDropEvent* event)
{
    WMDropFiles(event);
}

void TMurkwellMain_F::WMDropFiles(QDropEvent* event)
{
    // The drop is finished whatever happens below, an exception included.
    struct Finish
    {
        QDropEvent* event;
        ~Finish() { event->acceptProposedAction(); }
    } finish{event};
    if (!m_activated)
        return;
    MountFilesFromShell(localFilesOf(event->mimeData()));
}

void TMurkwellMain_F::MountFilesFromShell(const QStringList& given)
{
    if (!m_activated || given.isEmpty())
        return;
    raise();
    activateWindow();
    TStringList files;
    for (const QString& file : given)
        files.Add(file.toStdString());
    MountVolumeFiles(files, false);
}

void TMurkwellMain_F::DismountSelected()
{
    // The letters are taken before anything is dismounted: a refresh in between (a device
    // notice) must not change what this command acts on.
    const std::string letters = SelectedDrives();
    std::string failed;
    {
        const BusyWork dismounting(true);
        for (const char letter : letters)
            if (!m_kest->DismountDrive(letter, false))
                failed += letter;
    }
    if (!failed.empty())
        ReportDismountFailures(failed);
    RefreshDriveList();
}

void TMurkwellMain_F::DismountAll()
{
    {
        const BusyWork dismounting(true);
        m_kest->DismountAllDrives(false);
    }
    const std::string remaining = m_kest->MountedDrives();
    if (!remaining.empty())
        ReportDismountFailures(remaining);
    RefreshDriveList();
}

void TMurkwellMain_F::ReportDismountFailures(const std::string& letters)
{
    QString text = QStringLiteral("Unable to dismount drive(s): ") + driveListText(letters);
    // Each drive's true reason, in the command-line tool's words: its writes wait for room
    // (where to make it), it is still being shown, or which programs hold it.
    for (const char letter : letters)
        text += QStringLiteral("\r\n") + QLatin1Char(letter) + QStringLiteral(": ") +
                QString::fromStdString(win32::whyStillMounted(letter, win32::ERROR_DEVICE_IN_USE)) + QLatin1Char('.');
    MessageBoxes::WarningBox(this, text);
}

void TMurkwellMain_F::miDismountClick()
{
    DismountSelected();
}

void TMurkwellMain_F::pmDismountClick()
{
    DismountSelected();
}

void TMurkwellMain_F::miDismountAllClick()
{
    DismountAll();
}

void TMurkwellMain_F::pmDismountAllClick()
{
    DismountAll();
}

void TMurkwellMain_F::lvDrivesDblClick()
{
    const std::string letters = SelectedDrives();
    if (letters.empty())
        return;
    const std::string command = std::string("explorer ") + letters.front() + ":\\";
    if (win32::WinExec(command.c_str(), win32::SW_RESTORE) <= 31)
        MessageBoxes::ErrorBox(this, QStringLiteral("Error running explorer"));
}

std::string TMurkwellMain_F::SelectedDrives() const
{
    std::string letters;
    const QTreeWidget* lv = ui->lvDrives;
    for (int i = 0; i < lv->topLevelItemCount(); ++i)
        if (lv->topLevelItem(i)->isSelected())
            letters += DriveOfItem(lv->topLevelItem(i));
    return letters;
}

void TMurkwellMain_F::ShowSelectedProperties()
{
    const std::string letters = SelectedDrives();
    for (const char letter : letters) {
        // Freed when it closes, and on an exception too.
        const auto dialog = std::make_unique<TMurkwellVolProperties_F>();
        dialog->DriveLetter = letter;
        dialog->VolumeControl = m_kest;
        dialog->exec();
    }
}

void TMurkwellMain_F::miPropertiesClick()
{
    ShowSelectedProperties();
}

void TMurkwellMain_F::pmPropertiesClick()
{
    ShowSelectedProperties();
}

void TMurkwellMain_F::About1Click()
{
    const auto about = std::make_unique<TAbout_F>();
    about->VolumeControl = m_kest;
    about->exec();
}
