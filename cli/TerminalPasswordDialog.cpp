#include "cli/TerminalPasswordDialog.h"

#include "cli/Terminal.h"
#include "component/DriveLetters.h"
#include "component/KestMurkwell_U.h"
#include "component/PasswordRules.h"

#include <cstdio>
#include <string>

namespace {

constexpr std::size_t kMostInput = std::size_t{1} << 20;

// The dialogs' texts break lines with CR LF; a terminal wants LF.
std::string forTerminal(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

} // namespace

TTerminalPasswordDialog::TTerminalPasswordDialog(const PasswordRequest& request, PasswordOutcome& outcome)
    : m_request(request)
    , m_outcome(outcome)
{
}

TTerminalPasswordDialog::~TTerminalPasswordDialog()
{
    WipeResults();
}

std::unique_ptr<TTerminalPasswordDialog::Installed> TTerminalPasswordDialog::Install(const PasswordRequest& request,
                                                                                      PasswordOutcome& outcome)
{
    TKestMurkwell::SetPasswordEntryFactory(
        [request, &outcome] { return std::make_unique<TTerminalPasswordDialog>(request, outcome); });
    return std::make_unique<Installed>();
}

TTerminalPasswordDialog::Installed::~Installed()
{
    // The factory refers to the caller's outcome, which goes with the caller.
    TKestMurkwell::SetPasswordEntryFactory(nullptr);
}

bool TTerminalPasswordDialog::Refuse(const std::string& text)
{
    std::fprintf(stderr, "murkwell: %s\n", forTerminal(text).c_str());
    m_outcome.refused = true;
    return false;
}

bool TTerminalPasswordDialog::Ask(const std::string& text)
{
    if (m_request.yes)
        return true;
    if (m_request.source == PasswordRequest::Source::Terminal && terminal::available())
        return terminal::askYesNo(forTerminal(text));
    return Refuse(text + "\r\n(Not confirmed: give --yes to go on.)");
}

bool TTerminalPasswordDialog::ReadPasswords(TStringList& into, const char* purpose)
{
    into.Clear();
    switch (m_request.source) {
    case PasswordRequest::Source::KeyFile: {
        SecureString text;
        std::string error;
        if (!passwordrules::ReadKeyFile(m_request.keyFile, text, error))
            return Refuse(error);
        into.SetText(text.view());
        return true;
    }
    case PasswordRequest::Source::StandardInput: {
        SecureString text;
        std::string error;
        if (!terminal::readAllInput(kMostInput, text, error))
            return Refuse(error);
        // Nothing at all is the end of input, as at a prompt: the user gave up. An empty line
        // is an empty password.
        if (text.empty())
            return false;
        // Read as a terminal user means it: one password is one line without its line break,
        // as Linux's tools read a passphrase from standard input; 64 are 64 lines. Whatever
        // follows would otherwise become part of a single password (joined with CR LF), and
        // the volume would open with nothing the user typed.
        into.SetText(text.view());
        const int lines = into.Count();
        const int wanted = MultipleKey ? passwordrules::kMultipleKeyCount : 1;
        if (lines > wanted) {
            into.Overwrite('X');
            into.Clear();
            return Refuse("standard input holds " + std::to_string(lines) + " lines; " +
                          (MultipleKey ? "--multiple-key takes " + std::to_string(wanted) +
                                             " passwords, one per line"
                                       : std::string("a password is one line (64 lines with --multiple-key)")));
        }
        return true;
    }
    case PasswordRequest::Source::Given:
        for (int i = 0; m_request.given != nullptr && i < m_request.given->Count(); ++i)
            into.Add((*m_request.given)[i].view());
        return true;
    case PasswordRequest::Source::Terminal:
        break;
    }
    if (!terminal::available())
        return Refuse("there is no terminal to ask for the password on; use --key-file or --password-stdin");
    SecureString line;
    if (!MultipleKey) {
        if (!terminal::readHidden(std::string(purpose) + "Password: ", line))
            return false; // end of input: the user gave up
        into.Add(line.view());
        line.overwrite('X');
        return true;
    }
    for (int i = 1; i <= passwordrules::kMultipleKeyCount; ++i) {
        const std::string prompt = std::string(purpose) + "Password " + std::to_string(i) + " of " +
                                   std::to_string(passwordrules::kMultipleKeyCount) + ": ";
        if (!terminal::readHidden(prompt, line))
            break; // fewer than asked for: the count check says so
        into.Add(line.view());
        line.overwrite('X');
    }
    return true;
}

bool TTerminalPasswordDialog::ShowModal()
{
    m_outcome.asked = true;
    Cipher = m_request.cipher;
    MultipleKey = m_request.multipleKey;
    DriveLetter = m_request.letter;
    if (DriveLetter == '\0') {
        const std::string free = OfferedDriveLetters();
        DriveLetter = free.empty() ? '\0' : free[0];
    }
    MountReadOnly = m_request.readOnly && !WritableDiskOnly;
    MountAsCD = m_request.asCD && !WritableDiskOnly;
    if (WritableDiskOnly && (m_request.readOnly || m_request.asCD))
        return Refuse("a new volume is mounted for writing; --read-only and --cd do not go with create");

    // Without a cipher no password is read: there is nothing to key.
    if (Cipher != cipherNone && !ReadPasswords(m_passwords, ""))
        return false;
    if (Cipher != cipherNone && MultipleKey && m_passwords.Count() < passwordrules::kMultipleKeyCount)
        return Refuse(passwordrules::TooFewPasswords(m_passwords.Count()));
    if (NewVolume && Cipher == cipherNone && !Ask(passwordrules::NoEncryption(CipherTitles[cipherNone])))
        return false;
    if (MinPasswordLength > 0 && Cipher != cipherNone) {
        bool tooShort = false;
        const int considered = MultipleKey ? m_passwords.Count() : 1;
        if (MultipleKey) {
            for (int i = 0; i < considered; ++i)
                tooShort = tooShort || passwordrules::Characters(m_passwords[i].view()) < MinPasswordLength;
        } else {
            SecureString single = SinglePassword();
            tooShort = passwordrules::Characters(single.view()) < MinPasswordLength;
        }
        if (tooShort && !Ask(MultipleKey ? passwordrules::ShortPasswords(MinPasswordLength)
                                          : passwordrules::ShortPassword(MinPasswordLength)))
            return false;
    }
    // A new volume's passwords are typed twice: a slip of the finger would lock the data
    // away for good. A file or a pipe says the same thing each time, so it is read once.
    if (NewVolume && Cipher != cipherNone && m_request.source == PasswordRequest::Source::Terminal) {
        TStringList again;
        if (!ReadPasswords(again, "Again: "))
            return false;
        bool same = again.Count() == m_passwords.Count();
        for (int i = 0; same && i < again.Count(); ++i)
            same = again[i] == m_passwords[i];
        again.Overwrite('X');
        again.Clear();
        if (!same)
            return Refuse(passwordrules::kPasswordsDiffer);
    }
    return true;
}

void TTerminalPasswordDialog::CopyPasswordsTo(TStringList& list)
{
    list.Clear();
    for (const SecureString& line : m_passwords)
        list.Add(line.view());
}

SecureString TTerminalPasswordDialog::SinglePassword()
{
    return m_passwords.Joined();
}

void TTerminalPasswordDialog::WipeResults()
{
    m_passwords.Overwrite('X');
    m_passwords.Clear();
}
