#pragma once

#include "driver/plaintext/DeviceFiles.h"
#include "driver/io/IoRunner.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corbenix {

// The plaintext of each device in its views: the shown one at devices/, every write of which
// is in the volume file when it returns, and, while a drive's file system is shown, that
// drive's own (see DeviceFiles). Each view caches what it read: what WriteFile changes is
// dropped from all of them, what a write through one changes is dropped from the others
// before it is answered, and a device's whole file is dropped from the shown view when the
// drive's own goes.
class PlaintextViews final : public CachedPlaintext, private OtherViews
{
public:
    // `ownFolder`: where the drives' own views are mounted (an absolute path of ours).
    PlaintextViews(DeviceFileHost& host, DeviceFiles& shown, std::string ownFolder);
    ~PlaintextViews() override;
    PlaintextViews(const PlaintextViews&) = delete;
    PlaintextViews& operator=(const PlaintextViews&) = delete;

    // A drive's own view of its device's plaintext, for as long as the object lives: mounted
    // at ownFolder/NAME/, its file ownFolder/NAME/NAME. What the kernel cached of it and did
    // not write yet is the caller's to have written (a helper's fsync) before it goes.
    class OwnView
    {
    public:
        ~OwnView(); // unmounted; whatever still holds its file gets errors from then on
        OwnView(const OwnView&) = delete;
        OwnView& operator=(const OwnView&) = delete;
        const std::string& file() const noexcept { return m_file; }
        const std::string& folder() const noexcept { return m_folder; }
        DeviceFiles::Caching caching() const noexcept { return m_caching; }

    private:
        friend class PlaintextViews;
        OwnView(PlaintextViews& views, int device, std::string folder, std::string file, DeviceFiles::Caching caching)
            : m_views(views)
            , m_device(device)
            , m_folder(std::move(folder))
            , m_file(std::move(file))
            , m_caching(caching)
        {
        }
        PlaintextViews& m_views;
        int m_device;
        std::string m_folder;
        std::string m_file;
        DeviceFiles::Caching m_caching;
    };
    // Null with the reason when it cannot be mounted.
    std::unique_ptr<OwnView> openOwnView(int device, const std::string& name, DeviceFiles::Caching caching,
                                         std::string& why);
    // Where a device's own view has its file (whether it is open now or not).
    std::string ownViewFile(const std::string& name) const;

    void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                std::function<void()> then) override;
    // Drops all of a device's file from the shown view's cache; returns when it is done.
    void dropShown(int device);
    const std::string& shownFolder() const noexcept { return m_shown.mountPoint(); }

private:
    void written(const DeviceFiles& through, int device, std::uint64_t inode, std::uint64_t offset,
                 std::uint64_t length) override;
    void close(OwnView& view);
    // The device's own view while it has one: kept alive by whoever holds the pointer.
    std::shared_ptr<DeviceFiles> ownOf(int device);

    DeviceFileHost& m_host;
    DeviceFiles& m_shown;
    std::string m_ownFolder;
    Mutex m_mutex;
    std::map<int, std::shared_ptr<DeviceFiles>> m_own GUARDED_BY(m_mutex);
};

} // namespace corbenix
