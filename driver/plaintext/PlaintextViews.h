#pragma once

#include "driver/plaintext/DeviceFiles.h"
#include "driver/io/IoRunner.h"

#include <string>

namespace corbenix {

// The plaintext of each device in two views: the one shown at devices/, every write of which
// is in the volume file when it returns, and the FUSE helpers' own, whose writes wait in the
// kernel's cache as a disk's writes wait in its own (a helper writes a block at a time, and
// each would otherwise be a request of its own). Each view caches what it read: what WriteFile
// changes is dropped from both, and a device's whole file is dropped from one view when the
// other has been writing to it (a helper came or went).
class PlaintextViews final : public CachedPlaintext
{
public:
    // `helpers` may be null: then the helpers use the shown view.
    PlaintextViews(DeviceFileHost& host, DeviceFiles& shown, DeviceFiles* helpers);

    void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                std::function<void()> then) override;
    // Drops all of a device's file from the cache of one view; returns when it is done.
    void dropAll(int device, bool helpersView);
    // Where the helpers open the plaintext files.
    const std::string& helpersFolder() const noexcept;

private:
    DeviceFileHost& m_host;
    DeviceFiles& m_shown;
    DeviceFiles* m_helpers;
};

} // namespace corbenix
