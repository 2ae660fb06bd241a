#pragma once

#include "platform/DriveFormat.h"

#include <QDialog>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class LabelLength;
namespace Ui {
class TFormatDrive_F;
}

// The shell's format call, as the program makes it: a modal dialog for one drive, which
// returns when the user closes it. The values are the platform's.
constexpr unsigned SHFMT_ID_DEFAULT = 0xFFFF;
constexpr unsigned SHFMT_OPT_FULL = 0x0001; // opened with "Quick format" unchecked
constexpr unsigned long SHFMT_ERROR = 0xFFFFFFFFul;    // the last format failed
constexpr unsigned long SHFMT_CANCEL = 0xFFFFFFFEul;   // closed without a format
constexpr unsigned long SHFMT_NOFORMAT = 0xFFFFFFFDul; // the drive cannot be formatted
// `drive` counts from A = 0. Returns 0 after a format that completed, else one of the above.
unsigned long SHFormatDrive(QWidget* parent, unsigned drive, unsigned fmtID, unsigned options);

// Formats one mounted drive: its file system, a label, quick or full. The work runs on a
// thread of its own so the window stays alive; closing while it runs cancels it first.
class TFormatDrive_F final : public QDialog
{
    Q_OBJECT

public:
    enum class Outcome
    {
        NotFormatted, // closed before any format was started
        Formatted,
        Failed,
        Cancelled,
    };

    TFormatDrive_F(char drive, bool quickFormat, QWidget* parent = nullptr);
    ~TFormatDrive_F() override;

    char Drive() const noexcept { return m_drive; }
    Outcome outcome() const noexcept { return m_outcome; }
    bool formatting() const noexcept { return m_worker.joinable(); }

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void cbFileSystemChange();
    void pbStartClick();
    void pbCloseClick();
    void Progressed(const win32::FormatProgress& progress);
    void Finished(const win32::FormatResult& result);
    void SetWorking(bool working);
    // The note and the status get the lines their texts take, never fewer than designed;
    // what stands below them moves down, and the dialog grows with them.
    void FitTexts();
    const win32::FileSystemChoice* SelectedChoice() const;

    const std::unique_ptr<Ui::TFormatDrive_F> ui;
    const char m_drive;
    std::vector<win32::FileSystemChoice> m_choices; // those that can be made, as listed
    LabelLength* m_labelLength = nullptr;           // owned by the label box
    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
    std::chrono::steady_clock::time_point m_started;
    Outcome m_outcome = Outcome::NotFormatted;
    int m_noteHeight = 0, m_statusHeight = 0; // as designed
};
