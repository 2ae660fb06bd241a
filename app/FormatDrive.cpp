/*
 * Runs the modal dialog that formats one drive and turns its outcome into the shell's return code.
 * pbStartClick asks for consent, gathers the choices into a request and starts a worker thread,
 * which calls win32::formatDrive and touches no widget: its progress and result are queued back to
 * Progressed and Finished on the dialog's thread. A joinable m_worker is what counts as a running
 * format, so that state lasts until Finished joins it. m_cancel goes the other way, set by the
 * dialog and handed to the worker's call.
 */
#include "app/FormatDrive.h"

#include "ui_FormatDrive.h"

#include "app/DialogPlacement.h"
#include "dialogs/DesignedLayout.h"
#include "util/MessageBoxes.h"

#include <QCloseEvent>
#include <QLocale>
#include <QValidator>

#include <algorithm>
#include <cmath>

namespace {

QString driveText(char drive)
{
    return QString(QLatin1Char(drive)) + QLatin1Char(':');
}

// Sizes count in steps of 1024 with one decimal: 1,572,864 bytes read as 1.5 MB, with the decimal
// sign of the user's locale.
QString bytesText(std::uint64_t bytes)
{
    return QLocale::system().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

// A number and its unit never part at a line break ("about 3 s left", not "about 3" and "s
// left" on two lines): they are joined by no-break spaces.
QString durationText(double seconds)
{
    // Rounded up before the units are split, so 59.2 becomes 60 and reads "1 min 0 s", not "60 s";
    // 3725 reads "1 h 2 min", its last 5 seconds dropped.
    const auto s = static_cast<long long>(std::ceil(seconds));
    QString text;
    if (s < 60)
        text = QStringLiteral("%1 s").arg(s);
    else if (s < 3600)
        text = QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    else
        text = QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    return text.replace(QLatin1Char(' '), QChar(0x00A0));
}

} // namespace

// A label is measured as the file system stores it: in bytes of UTF-8, not in characters.
class LabelLength final : public QValidator
{
public:
    explicit LabelLength(QObject* parent)
        : QValidator(parent)
    {
    }
    // Zero lets only an empty label through, until cbFileSystemChange sets the chosen file
    // system's limit.
    int most = 0;
    State validate(QString& input, int&) const override
    {
        // Invalid makes the line edit refuse the change. With a limit of 11, five "é" (10 bytes)
        // pass and a sixth (12 bytes) is turned away.
        return input.toUtf8().size() <= most ? Acceptable : Invalid;
    }
};

unsigned long SHFormatDrive(QWidget* parent, unsigned drive, unsigned /*fmtID*/, unsigned options)
{
    // Drive 25 is Z; a higher number has no letter, so no dialog opens.
    if (drive > 25)
        return SHFMT_NOFORMAT;
    TFormatDrive_F dialog(static_cast<char>('A' + drive), (options & SHFMT_OPT_FULL) == 0, parent);
    dialog.exec();
    // The last format run decides, not the way the dialog was closed: a success followed by a
    // cancelled second run returns SHFMT_CANCEL.
    switch (dialog.outcome()) {
    case TFormatDrive_F::Outcome::Formatted:
        return 0;
    case TFormatDrive_F::Outcome::Failed:
        return SHFMT_ERROR;
    case TFormatDrive_F::Outcome::NotFormatted:
    case TFormatDrive_F::Outcome::Cancelled:
        break;
    }
    return SHFMT_CANCEL;
}

TFormatDrive_F::TFormatDrive_F(char drive, bool quickFormat, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TFormatDrive_F>())
    , m_drive(drive)
{
    ui->setupUi(this);
    fitDesignedLayout(this, {}); // the designed 8-point font
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(size());
    // Taken before any text is fitted: FitTexts changes the labels' heights and uses the designed
    // ones as its lower bound.
    m_noteHeight = ui->lbNote->height();
    m_statusHeight = ui->lbStatus->height();
    setWindowTitle(QStringLiteral("Format %1").arg(driveText(drive)));
    ui->ckQuickFormat->setChecked(quickFormat);
    m_labelLength = new LabelLength(ui->edLabel);
    ui->edLabel->setValidator(m_labelLength);

    // Only what this machine can make is offered; what it can make but not then show is
    // offered with a word of warning, for a volume meant for another machine.
    for (const auto& choice : win32::fileSystemChoices()) {
        if (!choice.canMake)
            continue;
        // Grows in step with the box's rows, since SelectedChoice uses the row number as the index
        // into m_choices.
        m_choices.push_back(choice);
        QString name = QString::fromStdString(choice.name);
        if (!choice.canMount)
            name += QStringLiteral(" (its files are not shown here)");
        ui->cbFileSystem->addItem(name);
    }
    if (m_choices.empty()) {
        ui->cbFileSystem->setEnabled(false);
        ui->edLabel->setEnabled(false);
        ui->ckQuickFormat->setEnabled(false);
        ui->pbStart->setEnabled(false);
        ui->lbNote->setText(QStringLiteral("No file system can be made on this machine: install exfatprogs, "
                                           "e2fsprogs, ntfs-3g or dosfstools."));
    }
    // Connected after the box is filled, so the selection that the first addItem makes doesn't
    // reach the handler yet.
    connect(ui->cbFileSystem, &QComboBox::currentIndexChanged, this, &TFormatDrive_F::cbFileSystemChange);
    connect(ui->pbStart, &QPushButton::clicked, this, &TFormatDrive_F::pbStartClick);
    connect(ui->pbClose, &QPushButton::clicked, this, &TFormatDrive_F::pbCloseClick);
    cancelOnEscape(this, ui->pbClose);
    // Sets the label limit and the note for the first row. With nothing to choose it returns at
    // once and leaves the install note standing.
    cbFileSystemChange();
    ui->lbStatus->setText(QStringLiteral("Formatting drive %1 erases everything on it.").arg(driveText(drive)));
    FitTexts();
}

TFormatDrive_F::~TFormatDrive_F()
{
    // A std::thread destroyed while joinable ends the program, and the worker uses this dialog and
    // m_cancel; so it is asked to stop and waited for, however long formatDrive takes to return.
    m_cancel = true;
    if (m_worker.joinable())
        m_worker.join();
}

void TFormatDrive_F::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    centreOnScreen(this);
}

const win32::FileSystemChoice* TFormatDrive_F::SelectedChoice() const
{
    // The index is -1 while the box is empty, which gives null. The pointer stays good because
    // m_choices is filled in the constructor and not changed after.
    const int i = ui->cbFileSystem->currentIndex();
    return i >= 0 && static_cast<std::size_t>(i) < m_choices.size() ? &m_choices[static_cast<std::size_t>(i)]
                                                                    : nullptr;
}

void TFormatDrive_F::cbFileSystemChange()
{
    const win32::FileSystemChoice* choice = SelectedChoice();
    if (choice == nullptr)
        return;
    m_labelLength->most = choice->labelLength;
    QString label = ui->edLabel->text();
    // The validator judges edits but doesn't shorten a label already typed for a roomier file
    // system. Under a limit of 11, twelve plain letters lose their last one here.
    while (label.toUtf8().size() > choice->labelLength)
        label.chop(1);
    ui->edLabel->setText(label);
    QString note;
    switch (choice->kind) {
    case win32::FileSystemKind::ExFat:
        note = QStringLiteral("exFAT is read and written by Windows, macOS and Linux, and holds files of any size.");
        break;
    case win32::FileSystemKind::Fat32:
        note = QStringLiteral("FAT32 is read almost everywhere, but holds no file of 4 GB or more.");
        break;
    case win32::FileSystemKind::Ntfs:
        note = QStringLiteral("NTFS is Windows' own; Linux reads and writes it with ntfs-3g.");
        break;
    case win32::FileSystemKind::Ext4:
        note = QStringLiteral("ext4 is Linux's own, with its owners and permissions; other systems need extra "
                              "software to read it.");
        break;
    }
    if (!choice->canMount)
        note += QStringLiteral(" Its files cannot be shown on this machine: ") + QString::fromStdString(choice->why) +
                QLatin1Char('.');
    ui->lbNote->setText(note);
    FitTexts();
}

void TFormatDrive_F::FitTexts()
{
    const int gap = ui->pbProgress->y() - (ui->lbNote->y() + m_noteHeight);
    // This distance and the two below it are read from the widgets as they stand, so they must be
    // taken before anything is resized or moved.
    const int statusGap = ui->lbStatus->y() - (ui->pbProgress->y() + ui->pbProgress->height());
    const int buttonGap = ui->pbStart->y() - (ui->lbStatus->y() + ui->lbStatus->height());
    const int bottomGap = height() - (ui->pbStart->y() + ui->pbStart->height());
    auto fit = [](QLabel* label, int designed) {
        // With a designed height of 30, a text that needs 45 gets 45 and one that needs 15 keeps
        // 30.
        label->resize(label->width(), std::max(designed, label->heightForWidth(label->width())));
    };
    fit(ui->lbNote, m_noteHeight);
    fit(ui->lbStatus, m_statusHeight);
    // The moves go from top to bottom, as each takes its place from the new position of the widget
    // above it.
    ui->pbProgress->move(ui->pbProgress->x(), ui->lbNote->y() + ui->lbNote->height() + gap);
    ui->lbStatus->move(ui->lbStatus->x(), ui->pbProgress->y() + ui->pbProgress->height() + statusGap);
    const int buttons = ui->lbStatus->y() + ui->lbStatus->height() + buttonGap;
    ui->pbStart->move(ui->pbStart->x(), buttons);
    ui->pbClose->move(ui->pbClose->x(), buttons);
    setFixedSize(width(), buttons + ui->pbStart->height() + bottomGap);
}

void TFormatDrive_F::SetWorking(bool working)
{
    ui->cbFileSystem->setEnabled(!working);
    ui->edLabel->setEnabled(!working);
    ui->ckQuickFormat->setEnabled(!working);
    ui->pbStart->setEnabled(!working);
    // Enabled in both states, because pbCloseClick disables it while a cancel is pending.
    ui->pbClose->setEnabled(true);
    ui->pbClose->setText(working ? QStringLiteral("&Cancel") : QStringLiteral("&Close"));
    // The pointer says the work goes on, and Cancel can still be pressed.
    if (working)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void TFormatDrive_F::pbStartClick()
{
    const win32::FileSystemChoice* choice = SelectedChoice();
    // Assigning a new thread to a joinable m_worker would end the program, so a second start is
    // refused while one runs.
    if (choice == nullptr || formatting())
        return;
    if (!MessageBoxes::WarningQuestion(this, QStringLiteral("Formatting drive %1 will erase ALL data on it.\r\n"
                                                            "Do you want to format it?")
                                                 .arg(driveText(m_drive))))
        return;
    // Read from the widgets here, on the dialog's thread, and copied into the worker, which then
    // needs none of them.
    const win32::FormatRequest request{m_drive, choice->kind, ui->edLabel->text().toStdString(),
                                       ui->ckQuickFormat->isChecked()};
    // Cleared before the thread starts; a flag left over from an earlier cancel would stop the new
    // run.
    m_cancel = false;
    m_started = std::chrono::steady_clock::now();
    ui->pbProgress->setRange(0, 1000);
    ui->pbProgress->setValue(0);
    ui->lbStatus->setText(QStringLiteral("Starting..."));
    SetWorking(true);
    // What the worker reports reaches the dialog through its event queue; a report that
    // arrives after the dialog is gone is dropped with it.
    m_worker = std::thread([this, request] {
        const win32::FormatResult result = win32::formatDrive(
            request,
            [this](const win32::FormatProgress& p) {
                // The report is copied into the queued call, which runs after this callback's
                // reference may have gone.
                QMetaObject::invokeMethod(this, [this, p] { Progressed(p); }, Qt::QueuedConnection);
            },
            m_cancel);
        // Posted once formatDrive has returned, so it is handled after the reports posted before
        // it.
        QMetaObject::invokeMethod(this, [this, result] { Finished(result); }, Qt::QueuedConnection);
    });
}

void TFormatDrive_F::Progressed(const win32::FormatProgress& progress)
{
    switch (progress.stage) {
    case win32::FormatProgress::Stage::Overwriting: {
        // No total means no fraction to show, and the division below would fail.
        if (progress.total == 0)
            break;
        ui->pbProgress->setRange(0, 1000);
        // The bar counts thousandths: 3 GB done of 12 GB sets it to 250.
        ui->pbProgress->setValue(static_cast<int>(progress.done * 1000 / progress.total));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        QString text = QStringLiteral("Writing encrypted zeros: %1 of %2")
                           .arg(bytesText(progress.done), bytesText(progress.total));
        // Assumes the average speed so far holds: 10 s for 1 GB of 4 GB gives 10 * 3 / 1 = 30 s
        // left. The estimate waits for a full second of work, and needs some bytes done to divide
        // by.
        if (progress.done > 0 && elapsed >= 1.0 && progress.done < progress.total)
            text += QStringLiteral(", about %1 left")
                        .arg(durationText(elapsed * static_cast<double>(progress.total - progress.done) /
                                          static_cast<double>(progress.done)));
        ui->lbStatus->setText(text + QLatin1Char('.'));
        break;
    }
    case win32::FormatProgress::Stage::Making:
        ui->pbProgress->setRange(0, 0); // no way to tell how far mkfs has come
        ui->lbStatus->setText(QStringLiteral("Making the file system..."));
        break;
    case win32::FormatProgress::Stage::Mounting:
        // The bar isn't touched, so it keeps the busy look that the Making stage gave it.
        ui->lbStatus->setText(QStringLiteral("Opening the new file system..."));
        break;
    }
}

void TFormatDrive_F::Finished(const win32::FormatResult& result)
{
    // The thread has nothing left to do but end, so this wait is short. It must come before the
    // message boxes and any closing: until the join, formatting() is true and Close would only ask
    // for a cancel.
    if (m_worker.joinable())
        m_worker.join();
    SetWorking(false);
    // It is over: Return closes the dialog rather than format the drive once more.
    ui->pbStart->setDefault(false);
    ui->pbClose->setDefault(true);
    ui->pbClose->setFocus();
    // Leaves the busy look of the Making stage; with a range of 0 to 0 the values set below would
    // not show.
    ui->pbProgress->setRange(0, 1000);
    if (result.ok) {
        m_outcome = Outcome::Formatted;
        ui->pbProgress->setValue(1000);
        QString text = QStringLiteral("Format complete.");
        if (!result.message.empty())
            text += QStringLiteral("\r\n") + QString::fromStdString(result.message);
        ui->lbStatus->setText(text);
        MessageBoxes::InformationBox(this, text);
    } else if (result.cancelled) {
        m_outcome = Outcome::Cancelled;
        ui->pbProgress->setValue(0);
        ui->lbStatus->setText(QStringLiteral("Cancelled. Drive %1 stays mounted, with no file system on it.")
                                  .arg(driveText(m_drive)));
    } else {
        m_outcome = Outcome::Failed;
        ui->pbProgress->setValue(0);
        const QString text = QString::fromStdString(result.message);
        ui->lbStatus->setText(text);
        MessageBoxes::ErrorBox(this, text);
    }
    FitTexts();
}

void TFormatDrive_F::pbCloseClick()
{
    if (formatting()) {
        // Only asks the worker to stop. The dialog stays open until Finished arrives and turns the
        // button back into Close, which then takes another press.
        m_cancel = true;
        ui->pbClose->setEnabled(false);
        ui->lbStatus->setText(QStringLiteral("Cancelling..."));
        return;
    }
    // The dialog's result code carries no meaning here, as SHFormatDrive reads outcome() instead.
    accept();
}

void TFormatDrive_F::reject()
{
    // The window's close button and Esc cancel a running format; the dialog closes after.
    if (formatting())
        pbCloseClick();
    else
        QDialog::reject();
}

void TFormatDrive_F::closeEvent(QCloseEvent* event)
{
    if (formatting()) {
        pbCloseClick();
        // Keeps the window open while the worker winds down; an accepted close event would hide
        // it.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
