#include "dialogs/PasswordLines.h"

#include "dialogs/PasswordBox.h"
#include "util/MessageBoxes.h"

#include <QFileDialog>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace passwordlines {

namespace {
constexpr std::size_t kMaxKeyFile = std::size_t{1} << 20;
}

void copyTo(const TStringList& passwords, TStringList& list)
{
    const std::size_t length = list.Text().size();
    list.Clear();
    list.Add(SecureString(length, 'X').view());
    list.Clear();
    for (const SecureString& line : passwords)
        list.Add(line.view());
}

SecureString joined(const TStringList& passwords)
{
    return passwords.Joined();
}

void wipe(TStringList& passwords)
{
    passwords.Overwrite('X');
    passwords.Clear();
}

QString countText(const PasswordBox& box, bool multipleKey)
{
    if (!multipleKey)
        return QString();
    return QStringLiteral("Passwords entered: %1/%2").arg(box.lineCount()).arg(kMultipleKeyCount);
}

bool readKeyFile(const QString& path, SecureString& text, QString& error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("Unable to read the key file \"%1\":\r\n%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxKeyFile) {
        ::close(fd);
        error = S_ISREG(st.st_mode) ? QStringLiteral("The key file \"%1\" is larger than 1 MiB; a key file holds "
                                                     "passwords, one per line.")
                                          .arg(path)
                                    : QStringLiteral("\"%1\" is not a file.").arg(path);
        return false;
    }
    // Read straight into wiping storage: no stream buffer or QByteArray sees the passwords.
    SecureString content(kMaxKeyFile + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = QStringLiteral("Unable to read the key file \"%1\":\r\n%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got > kMaxKeyFile) {
            ::close(fd);
            error = QStringLiteral("The key file \"%1\" is larger than 1 MiB; a key file holds passwords, one per line.").arg(path);
            return false;
        }
    }
    ::close(fd);
    content.resize(got);
    text = std::move(content);
    return true;
}

namespace {
std::function<QString(QWidget*)>& chooser()
{
    static std::function<QString(QWidget*)> answer;
    return answer;
}

QString askForKeyFile(QWidget* parent)
{
    if (chooser())
        return chooser()(parent);
    QFileDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("OpenKeyfileDlg"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}
} // namespace

void setKeyFileChooser(std::function<QString(QWidget*)> answer)
{
    chooser() = std::move(answer);
}

void loadKeyFileInto(QWidget* parent, PasswordBox& box)
{
    const QString path = askForKeyFile(parent);
    if (path.isEmpty())
        return;
    SecureString text;
    QString error;
    if (!readKeyFile(path, text, error)) {
        MessageBoxes::ErrorBox(parent, error);
        return;
    }
    box.takeText(text);
}

} // namespace passwordlines
