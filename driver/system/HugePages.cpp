#include "driver/system/HugePages.h"

#include <algorithm>
#include <fstream>
#include <new>
#include <string>
#include <sys/mman.h>

namespace corbenix {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

} // namespace

bool hugePagesOnRequest()
{
    static const bool given = [] {
        std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string text;
        std::getline(setting, text);
        return !text.empty() && text.find("[never]") == std::string::npos;
    }();
    return given;
}

void UnmapRun::operator()(std::uint8_t* at) const noexcept
{
    ::munmap(at, bytes);
}

std::size_t pageRunBytes(std::size_t bytes)
{
    const std::size_t unit = hugePagesOnRequest() ? kHugePage : kPage;
    return (std::max<std::size_t>(bytes, 1) + unit - 1) / unit * unit;
}

PageRun pageRun(std::size_t bytes)
{
    const bool huge = hugePagesOnRequest();
    const std::size_t size = pageRunBytes(bytes);
    // Mapped a huge page larger, then cut down to the stretch that starts on one.
    const std::size_t extra = huge ? kHugePage : 0;
    void* mapped = ::mmap(nullptr, size + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    auto* begin = static_cast<std::uint8_t*>(mapped);
    if (huge) {
        const std::size_t before = (kHugePage - reinterpret_cast<std::uintptr_t>(begin) % kHugePage) % kHugePage;
        if (before != 0)
            ::munmap(begin, before);
        ::munmap(begin + before + size, kHugePage - before);
        begin += before;
        ::madvise(begin, size, MADV_HUGEPAGE);
    }
    // A child the service forks runs a call or a program, never a read: the buffers are not
    // its, and no write here copies a page for it while it runs.
    ::madvise(begin, size, MADV_DONTFORK);
    return PageRun(begin, UnmapRun{size});
}

std::size_t pageRunSize(const PageRun& run) noexcept
{
    return run ? run.get_deleter().bytes : 0;
}

} // namespace corbenix
