// Parsing time of large registry files: many keys with one value each, and one key with many
// values, at 1 MB and 5 MB. Run by hand: build/bench/registry_bench
#include "BenchStats.h"
#include "platform/machine/RegistryFile.h"

#include <string>

namespace {

std::string manyKeys(std::size_t bytes)
{
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    for (int i = 0; text.size() < bytes; ++i)
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + std::to_string(i) + "]\r\n\"Value\"=dword:00000001\r\n\r\n";
    return text;
}

std::string manyValues(std::size_t bytes)
{
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\r\n";
    for (int i = 0; text.size() < bytes; ++i)
        text += "\"Value" + std::to_string(i) + "\"=\"some text\"\r\n";
    return text;
}

} // namespace

int main()
{
    for (const std::size_t mb : {1, 5}) {
        for (const bool keys : {true, false}) {
            const std::string text = keys ? manyKeys(mb << 20) : manyValues(mb << 20);
            const auto start = bench::Clock::now();
            const auto registry = machine::RegistryFile::parse(text, "bench");
            const double ms = std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
            std::printf("%zu MB, %-11s parsed in %8.1f ms (%s)\n", mb, keys ? "many keys" : "many values", ms,
                        registry.hasKey("SOFTWARE\\Bench") ? "ok" : "lost");
        }
    }
    return 0;
}
