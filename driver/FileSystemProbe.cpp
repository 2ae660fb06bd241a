/*
 * Asks libblkid which file system a device or image holds and returns its type name, or an empty
 * string when the probe cannot be opened, finds nothing or finds an ambiguous answer.
 */
#include "driver/FileSystemProbe.h"

#include <blkid/blkid.h>
#include <memory>

namespace corbenix {

std::string probeFileSystem(const std::string& path)
{
    std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> probe(
        blkid_new_probe_from_filename(path.c_str()), &blkid_free_probe);
    if (!probe)
        return {};
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(probe.get(), 0);
    // The safe probe answers only when exactly one file system claims the plaintext.
    if (blkid_do_safeprobe(probe.get()) != 0)
        return {};
    const char* type = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0 || type == nullptr)
        return {};
    // The name lives in the probe's memory, so the returned string copies it before the probe is
    // freed.
    return type;
}

} // namespace corbenix
