#include "driver/plaintext/PlaintextViews.h"

#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

PlaintextViews::PlaintextViews(DeviceFileHost& host, DeviceFiles& shown, std::string ownFolder)
    : m_host(host)
    , m_shown(shown)
    , m_ownFolder(std::move(ownFolder))
{
    m_shown.tellOfWrites(this);
}

PlaintextViews::~PlaintextViews()
{
    m_shown.tellOfWrites(nullptr);
    ::rmdir(m_ownFolder.c_str());
}

std::string PlaintextViews::ownViewFile(const std::string& name) const
{
    return m_ownFolder + "/" + name + "/" + name;
}

std::unique_ptr<PlaintextViews::OwnView> PlaintextViews::openOwnView(int device, const std::string& name,
                                                                     DeviceFiles::Caching caching, std::string& why)
{
    const std::string folder = m_ownFolder + "/" + name;
    if (::mkdir(m_ownFolder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + m_ownFolder + ": " + errorText(errno);
        return nullptr;
    }
    // One left by a view before, should it not have gone, is a dead mount.
    if (isMountPoint(folder)) {
        std::string ignored;
        unmount(folder, true, ignored);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + errorText(errno);
        return nullptr;
    }
    DeviceFiles::Options options;
    options.caching = caching;
    options.device = device;
    std::shared_ptr<DeviceFiles> files = DeviceFiles::serve(m_host, folder, why, options);
    if (!files) {
        ::rmdir(folder.c_str());
        return nullptr;
    }
    files->tellOfWrites(this);
    {
        MutexLock lock(m_mutex);
        m_own[device] = files;
    }
    // What the drive's probe read through the shown view is dropped now: unless a program
    // holds the shown file open, every write of the drive's file system then goes straight
    // on, with no drop from a view that has nothing of it cached (a third of a small write's
    // time), until a program opens it there again.
    dropShown(device);
    return std::unique_ptr<OwnView>(new OwnView(*this, device, folder, folder + "/" + name, caching));
}

PlaintextViews::OwnView::~OwnView()
{
    m_views.close(*this);
}

void PlaintextViews::close(OwnView& view)
{
    std::shared_ptr<DeviceFiles> files;
    {
        MutexLock lock(m_mutex);
        if (auto it = m_own.find(view.m_device); it != m_own.end()) {
            files = std::move(it->second);
            m_own.erase(it);
        }
    }
    // The kernel tells of the last close (a loop device let go, a helper ended) a moment later;
    // what still holds the file by then (a file system let go of lazily, by force) gets errors.
    if (files)
        files->waitForCloses(std::chrono::seconds(2));
    // A write through the shown view may be dropping what this one cached (for ten seconds at
    // most): the view goes once it is done.
    while (files && files.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    files.reset();
    ::rmdir(view.m_folder.c_str());
    // What the shown view cached is older than what was written through this one: dropped
    // before the drive's folder goes, so that whoever sees it gone reads the new bytes.
    dropShown(view.m_device);
}

std::shared_ptr<DeviceFiles> PlaintextViews::ownOf(int device)
{
    MutexLock lock(m_mutex);
    const auto it = m_own.find(device);
    return it != m_own.end() ? it->second : nullptr;
}

void PlaintextViews::written(const DeviceFiles& through, int device, std::uint64_t inode, std::uint64_t offset,
                             std::uint64_t length)
{
    if (&through != &m_shown) {
        m_shown.dropWritten(inode, offset, length);
        return;
    }
    if (const std::shared_ptr<DeviceFiles> own = ownOf(device))
        own->dropWritten(inode, offset, length);
}

void PlaintextViews::forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                            std::function<void()> then)
{
    const std::shared_ptr<DeviceFiles> own = ownOf(device);
    if (!own) {
        m_shown.forget(device, serial, offset, length, std::move(then));
        return;
    }
    // `then` once both have let go, on whichever thread finishes last.
    auto both = std::make_shared<std::pair<std::atomic<int>, std::function<void()>>>(2, std::move(then));
    auto one = [both] {
        if (--both->first == 0 && both->second)
            both->second();
    };
    m_shown.forget(device, serial, offset, length, one);
    own->forget(device, serial, offset, length, one);
}

void PlaintextViews::dropShown(int device)
{
    const auto entry = m_host.deviceFile(device);
    if (!entry)
        return;
    std::promise<void> dropped;
    m_shown.forget(device, entry->serial, 0, 0, [&dropped] { dropped.set_value(); }); // 0: to the end
    dropped.get_future().wait();
}

} // namespace corbenix
