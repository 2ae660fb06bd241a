#pragma once

#include "driver/volume/Volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

// A file on the host's disk (in /var/tmp, which is no tmpfs), `bytes` long and sparse, removed
// at the end: what a volume file is to the service.
struct HostFile
{
    std::string path;
    int fd = -1;
    explicit HostFile(const std::string& stem, std::uint64_t bytes = 0)
    {
        std::string name = "/var/tmp/" + stem + "-XXXXXX";
        fd = ::mkstemp(name.data());
        path = name;
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    }
    ~HostFile()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
};

// The file opened as a volume with no cipher, as a drive of the service has it; null with the
// reason in `why`.
inline std::unique_ptr<corbenix::Volume> openPlainVolume(const std::string& path, std::string& why)
{
    corbenix::MountRequest request;
    request.cipher = corbenix::Cipher::None;
    std::uint32_t error = 0;
    return corbenix::Volume::open(request, {}, path, false, 1, error, why);
}
