#pragma once

#include "app/ImageList.h"

#include <QMainWindow>

#include <atomic>
#include <memory>
#include <string>

class QFileDialog;
class QMenu;
class QTreeWidgetItem;
class TKestMurkwell;
class TStringList;
namespace Ui {
class TMurkwellMain_F;
}
namespace win32 {
class DeviceChangeSubscription;
}

// The main window: every drive the driver serves from a volume file, one row each, and every
// command of the program. It owns the program's one volume control component.
class TMurkwellMain_F final : public QMainWindow
{
    Q_OBJECT

public:
    explicit TMurkwellMain_F(QWidget* parent = nullptr);
    ~TMurkwellMain_F() override;

    // False when the component could not be activated; the window is then not to be used.
    bool activated() const noexcept { return m_activated; }
    TKestMurkwell& KestMurkwell() noexcept { return *m_kest; }
    const TImageList& ilDriveIcons() const noexcept { return m_driveIcons; }

    // Mounts the files (the component asks for the passwords) and says how it went.
    void MountVolumeFiles(const TStringList& files, bool readOnly);
    // Files handed to the window from outside, dropped on it or named on the command line
    // (an "Open with" of the file manager): brought to the front and mounted as a drop is.
    void MountFilesFromShell(const QStringList& files);
    void DismountSelected();
    void DismountAll();
    void ReportDismountFailures(const std::string& letters);
    // One properties dialog per selected row, top down, each after the previous has closed.
    void ShowSelectedProperties();

public slots:
    void RefreshDriveList();
    void WMDeviceChange();

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void lvDrivesChange();
    void lvDrivesClick();
    void miExitClick();
    void miRefreshClick();
    void miCreateClick();
    void miMountClick();
    void miDismountClick();
    void miDismountAllClick();
    void pmDismountClick();
    void pmDismountAllClick();
    void lvDrivesDblClick();
    void miPropertiesClick();
    void pmPropertiesClick();
    void About1Click();

private:
    void FormCreate();
    void FormShow();
    void FormResize();
    void lvDrivesResize();
    void SetupDriveList();
    void EnableMenuItems();
    // "D:'s files are in FOLDER", or that it shows none: a row's tooltip, and the status line
    // of the selected drive.
    static QString FilesText(char letter);
    void ShowSelectedDrivesFolder();
    // After a mount's notice: the drives on which no file system was found are named, with
    // the offer to dismount them.
    void WarnOfDrivesWithoutFileSystem(const std::string& mounted);
    void SizeVolumeColumn();
    char DriveOfItem(const QTreeWidgetItem* item) const;
    // The letters of the selected rows, top down.
    std::string SelectedDrives() const;
    // The kind of device tells the icon: a disk or a CD drive.
    int DriveIconIndex(char drive, bool cdDevice);
    // Files dropped on the window: the local files of the drop, in its order.
    void WMDropFiles(QDropEvent* event);

    const std::unique_ptr<Ui::TMurkwellMain_F> ui;
    QMenu* pmDrives = nullptr;
    QFileDialog* OpenDialog = nullptr;
    TImageList m_driveIcons;
    TKestMurkwell* m_kest; // owned by m_owner, the window's component root
    std::unique_ptr<class TComponent> m_owner;
    std::unique_ptr<win32::DeviceChangeSubscription> m_deviceChanges;
    std::atomic<bool> m_refreshQueued{false};
    bool m_activated = false;
    // The driver stopped while the window was open: said in the status line until it is back.
    bool m_driverStopped = false;
    // The status line's whole text, shown cut to its width with "…" where it is cut.
    QString m_statusText;
    void ShowStatus(const QString& text);
    void LookAtTheDriver();
    bool m_shown = false;
};
