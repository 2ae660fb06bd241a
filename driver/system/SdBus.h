#pragma once

#include "driver/system/ErrorText.h"

#include <cerrno>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>

// sd-bus's handles, owned: the service's D-Bus clients (the desktop's disk service, logind, the
// desktop's notifications) close what they open on every path.
namespace corbenix::sdbus {

struct BusClose
{
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref
{
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
struct SlotUnref
{
    void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct BusError
{
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, which is a C compound literal
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    bool is(const char* name) const { return sd_bus_error_has_name(&error, name) != 0; }
    // What the other side said, in its own words, or what stopped the call.
    std::string words(int r) const
    {
        if (error.message != nullptr)
            return error.message;
        return errorText(r < 0 ? -r : EIO);
    }
};

} // namespace corbenix::sdbus
