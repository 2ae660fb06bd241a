#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Looks for a text in every writable mapping of this process, as another program reading
// our memory would. The text is given in two halves and never put together here, so that
// the search itself leaves no copy to find. Returns the addresses where it stands.
std::vector<std::uintptr_t> findInOwnMemory(std::string_view firstHalf, std::string_view secondHalf);

// The same for the text's UTF-16 form, as Qt keeps strings: every character followed by a
// zero byte (the texts searched for are ASCII).
std::vector<std::uintptr_t> findUtf16InOwnMemory(std::string_view firstHalf, std::string_view secondHalf);
