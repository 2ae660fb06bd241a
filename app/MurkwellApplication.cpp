#include "app/MurkwellApplication.h"

#include "app/AppIcon.h"

#include "app/MurkwellMain.h"
#include "component/KestMurkwell_U.h"
#include "dialogs/KestMurkwell_PasswordEntry.h"
#include "util/MessageBoxes.h"

#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include <exception>

TMurkwellApplication::TMurkwellApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("MurkwellGUI"));
    // The program keeps no settings and no state. Qt's own file dialogs would write the folders
    // of the user's volume files into the toolkit's settings file (QtProject.conf) as they go;
    // its settings are kept in a folder where nothing can be made, so they are neither read
    // nor written.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/proc/self/murkwell-keeps-no-settings"));
}

bool TMurkwellApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        MessageBoxes::ExceptionBox(activeWindow(), QString::fromUtf8(e.what()));
    } catch (...) {
        MessageBoxes::ExceptionBox(activeWindow(), QStringLiteral("Unknown error"));
    }
    return false;
}

int runMurkwellGUI(TMurkwellApplication& app)
{
    // Every mount asks for its passwords in the program's own dialog.
    TKestMurkwell::SetPasswordEntryFactory(&TKestMurkwell_PasswordEntry_F::create);
    app.setWindowIcon(murkwellIcon());
    TMurkwellMain_F window;
    if (!window.activated())
        return 1; // the window has told the user why
    window.show();
    // Volume files named on the command line are mounted once the window is up, as if they
    // had been dropped on it: "MurkwellGUI FILE..." (an "Open with" of the file manager).
    QStringList files;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i)
        if (!(i == 1 && args[i] == QStringLiteral("--")))
            files.append(QFileInfo(args[i]).absoluteFilePath());
    if (!files.isEmpty())
        QTimer::singleShot(0, &window, [&window, files] { window.MountFilesFromShell(files); });
    return app.exec();
}
