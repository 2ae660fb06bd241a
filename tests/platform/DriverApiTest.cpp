/*
 * Checks how file names are put into the driver's form and back, and how long a mount request is
 * for a given name length.
 */
#include "component/KestMurkwell_DriverAPI.h"

#include <gtest/gtest.h>

namespace {

struct NameCase
{
    const char* given;
    const char* driverForm;
    const char* backFromQuery;
};

TEST(DriverApi, FileNameForms)
{
    const NameCase cases[] = {
        {"C:\\vol\\a.img", "\\??\\C:\\vol\\a.img", "C:\\vol\\a.img"},
        {"\\\\server\\share\\file.img", "\\??\\UNC\\server\\share\\file.img", "\\\\server\\share\\file.img"},
        {"\\??\\C:\\x.img", "\\??\\C:\\x.img", "C:\\x.img"},
        {"\\Device\\Harddisk0\\x", "\\Device\\Harddisk0\\x", "\\Device\\Harddisk0\\x"},
        {"relative.img", "\\??\\relative.img", "relative.img"},
        {"/home/u/v.img", "\\??\\/home/u/v.img", "/home/u/v.img"},
        {"", "\\??\\", ""},
    };
    for (const NameCase& c : cases) {
        const std::string sent = driverFormOfFileName(c.given);
        EXPECT_EQ(sent, c.driverForm) << c.given;
        EXPECT_EQ(userFormOfFileName(sent), c.backFromQuery) << c.given;
    }
}

TEST(DriverApi, MountRequestLength)
{
    // Each expected length is 2335 plus the argument: 2335 + 16 = 2351.
    EXPECT_EQ(mountRequestLength(16), 2351u); // "\??\" and the 12 characters of C:\vol\a.img
    EXPECT_EQ(mountRequestLength(12), 2347u);
    EXPECT_EQ(mountRequestLength(1), 2336u);
}

} // namespace
