// What the plaintext files and the drives' folders ask of the devices (DeviceFileHost,
// DriveFolderHost): which devices carry a volume, opens of their plaintext and the lock's
// say over them, and the volume a device carries. Each takes the devices' lock briefly.
#include "driver/devices/ClientProcesses.h"
#include "driver/devices/Devices.h"

#include <cerrno>

namespace corbenix {

std::vector<DeviceFileHost::Entry> Devices::deviceFiles()
{
    MutexLock lock(m_mutex);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < m_devices.size(); ++i)
        if (const Device& d = m_devices[i]; d.volume)
            entries.push_back({static_cast<int>(i), plaintextName(d), d.volume->sectors() * kSectorSize,
                               d.volume->readOnly(), d.serial});
    return entries;
}

std::optional<DeviceFileHost::Entry> Devices::deviceFile(int device)
{
    MutexLock lock(m_mutex);
    if (device < 0 || static_cast<std::size_t>(device) >= m_devices.size() ||
        !m_devices[static_cast<std::size_t>(device)].volume)
        return std::nullopt;
    const Device& d = m_devices[static_cast<std::size_t>(device)];
    return Entry{device, plaintextName(d), d.volume->sectors() * kSectorSize, d.volume->readOnly(), d.serial};
}

std::shared_ptr<Volume> Devices::openDeviceFile(int device, bool writable, pid_t opener, int& error)
{
    // A locked volume is the lock holder's alone; a program it runs (mkfs) acts for it. Whether
    // the opener is one is read from /proc with the lock let go; then the lock is looked at
    // again, and the opener goes in only while the same client still holds it.
    pid_t actsFor = 0;
    for (;;) {
        MutexLock lock(m_mutex);
        if (device < 0 || static_cast<std::size_t>(device) >= m_devices.size() ||
            !m_devices[static_cast<std::size_t>(device)].volume) {
            error = ENOENT;
            return nullptr;
        }
        Device& d = m_devices[static_cast<std::size_t>(device)];
        if (writable && d.volume->readOnly()) {
            error = EROFS;
            return nullptr;
        }
        if (!d.locked() || (actsFor != 0 && d.lockHolderPeer == actsFor)) {
            ++d.fileOpens;
            return d.volume;
        }
        if (actsFor != 0) {
            error = EBUSY; // the lock changed hands meanwhile
            return nullptr;
        }
        const pid_t holder = d.lockHolderPeer;
        lock.unlock();
        if (!clientprocesses::belongsTo(opener, holder)) {
            error = EBUSY;
            return nullptr;
        }
        actsFor = holder;
    }
}

void Devices::closeDeviceFile(int device, const Volume* volume)
{
    MutexLock lock(m_mutex);
    if (device >= 0 && static_cast<std::size_t>(device) < m_devices.size() &&
        m_devices[static_cast<std::size_t>(device)].volume.get() == volume)
        --m_devices[static_cast<std::size_t>(device)].fileOpens;
}

int Devices::deviceFileOpens(int device)
{
    MutexLock lock(m_mutex);
    return m_devices[static_cast<std::size_t>(device)].fileOpens;
}

std::shared_ptr<Volume> Devices::volumeOf(int device)
{
    MutexLock lock(m_mutex);
    return m_devices[static_cast<std::size_t>(device)].volume;
}

void Devices::roomChanged()
{
    {
        MutexLock lock(m_mutex);
        m_changed = true;
    }
    wake();
}

} // namespace corbenix
