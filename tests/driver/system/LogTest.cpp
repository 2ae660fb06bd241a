// The service's log: a name cannot forge a line, and the file stays bounded.
#include "driver/system/Log.h"
#include "platform/machine/MachineFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

TEST(ServiceLog, ControlCharactersAreEscaped)
{
    // Newline, carriage return, escape and 0x7f each come out as a backslash, an x and two hex
    // digits, so a name holding a newline still takes one line of the log.
    EXPECT_EQ(corbenix::escapedForLog("mounted /v\n2026-01-01 corbenix: forged\r\x1b[2J\x7f"),
              "mounted /v\\x0a2026-01-01 corbenix: forged\\x0d\\x1b[2J\\x7f");
    // Backslashes and letters outside ASCII pass unchanged.
    EXPECT_EQ(corbenix::escapedForLog("C:\\dir\\ü.img"), "C:\\dir\\ü.img");
}

TEST(ServiceLog, TheFileIsMovedAsideBeforeItGrowsPastItsBound)
{
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/mw-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::setenv("MURKWELL_ROOT", pattern, 1);
    std::string why;
    auto folder = machine::MachineFolder::open(machine::MachineFolder::Missing::Refuse, why);
    ASSERT_TRUE(folder) << why;
    {
        auto log = corbenix::Log::toFile(*folder, why);
        ASSERT_TRUE(log) << why;
        const std::string line(200, 'x');
        for (int i = 0; i < 20000; ++i) // about 4.6 MB of lines
            log->line(line);
        log->line("the last line");
    }
    const fs::path dir(pattern);
    EXPECT_LE(fs::file_size(dir / "corbenix.log"), corbenix::Log::kMaxSize);
    // The file moved aside may pass the bound by 300 bytes, more than one line of about 230.
    EXPECT_LE(fs::file_size(dir / "corbenix.log.1"), corbenix::Log::kMaxSize + 300);
    // However often the file is moved, one older file is kept.
    EXPECT_FALSE(fs::exists(dir / "corbenix.log.2"));
    std::ifstream in(dir / "corbenix.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("the last line"), std::string::npos);
    ::unsetenv("MURKWELL_ROOT");
    fs::remove_all(dir);
}

} // namespace
