#pragma once

#include "base/StringList.h"
#include "component/PasswordEntry.h"

#include <memory>
#include <string>

// Where the passwords come from and what the user chose on the command line.
struct PasswordRequest
{
    enum class Source
    {
        Terminal,
        KeyFile,
        StandardInput,
        Given, // `given`: lines already read (standard input that holds two sets)
    };
    Source source = Source::Terminal;
    std::string keyFile;
    const TStringList* given = nullptr;
    TVolumeCipher cipher = cipherAES256;
    char letter = '\0'; // '\0': the first free one
    bool readOnly = false;
    bool asCD = false;
    bool multipleKey = false;
    bool yes = false; // answers the questions a new volume may raise
};

// How the asking ended, for the command to tell a refusal (already explained on standard
// error) from the user giving up.
struct PasswordOutcome
{
    bool asked = false;
    bool refused = false;
};

// The password dialog of the command-line tool: it asks on the terminal (echo off), or reads
// a key file or standard input, and holds the same checks as the window's dialog, saying the
// same on standard error. Its questions are answered on the terminal, or by --yes.
class TTerminalPasswordDialog final : public TPasswordEntryDialog
{
public:
    TTerminalPasswordDialog(const PasswordRequest& request, PasswordOutcome& outcome);
    ~TTerminalPasswordDialog() override;

    bool ShowModal() override;
    void CopyPasswordsTo(TStringList& list) override;
    SecureString SinglePassword() override;
    void WipeResults() override;

    // Installs the factory that makes this dialog for every mount and create of the
    // component, for as long as the returned object lives.
    struct Installed
    {
        Installed() = default;
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
        ~Installed();
    };
    [[nodiscard]] static std::unique_ptr<Installed> Install(const PasswordRequest& request, PasswordOutcome& outcome);

private:
    bool ReadPasswords(TStringList& into, const char* purpose);
    bool Refuse(const std::string& text);
    bool Ask(const std::string& text);

    PasswordRequest m_request;
    PasswordOutcome& m_outcome;
    TStringList m_passwords;
};
