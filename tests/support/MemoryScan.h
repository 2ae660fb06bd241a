#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>
#include <string_view>
#include <vector>

// Looks for a text in every writable mapping of this process, as another program reading
// our memory would. The text is given in two halves and never put together here, so that
// the search itself leaves no copy to find. Returns the addresses where it stands.
std::vector<std::uintptr_t> findInOwnMemory(std::string_view firstHalf, std::string_view secondHalf);

// The same for the text's UTF-16 form, as Qt keeps strings: every character followed by a
// zero byte (the texts searched for are ASCII).
std::vector<std::uintptr_t> findUtf16InOwnMemory(std::string_view firstHalf, std::string_view secondHalf);

// Where `needle` stands in the writable memory of another process, and whether each place is
// in pages locked into memory. Reading a process that is not dumpable needs root; an empty
// result with `readable` false says the memory could not be read at all.
// All needles are looked for in one pass over the memory; they must share one length.
struct MemoryHit
{
    std::size_t needle;
    std::uintptr_t address;
    bool locked;
};
std::vector<MemoryHit> findInProcessMemory(pid_t pid, const std::vector<std::vector<std::uint8_t>>& needles,
                                           bool& readable);
