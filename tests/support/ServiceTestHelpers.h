#pragma once

#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

// Small pieces the service's tests share.
namespace servicetest {

// A file of `size` bytes of 'v' in `dir`; its path.
inline std::string makeFile(const std::string& dir, const std::string& name, std::size_t size)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'v');
    return path;
}

// The bytes of a file that hold data, counted within its size: what was written of a sparse
// volume file. (Its allocated blocks would also count the room the service keeps past the
// end of a volume it has mounted for writing.)
inline std::uint64_t dataBytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::uint64_t total = 0;
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size; at = ::lseek(fd, at, SEEK_DATA)) {
        off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        total += static_cast<std::uint64_t>(hole - at);
        at = hole;
    }
    ::close(fd);
    return total;
}

// `size` bytes that a seed fixes, for data to write and find again.
inline std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(size);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Runs `body` in a child process and returns its exit code (255 when it died): a second
// client of the service.
template <class Body>
int inChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

} // namespace servicetest
