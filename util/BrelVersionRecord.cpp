/*
 * Reads a version stamp out of an ELF file and unpacks it into four numbers or a text. The search
 * goes from the file header to the section table, then to the table of section names, and last to
 * the section whose name matches. A failed read or check at any of these steps ends the search
 * with false.
 */
#include "util/BrelVersionRecord.h"

#include "util/VersionStamp.h"

#include <QCoreApplication>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <vector>

namespace {

// Reads the version record from a 64-bit ELF file's own section; false for anything else.
bool readVersionStamp(const std::string& path, VersionStamp& stamp)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    Elf64_Ehdr header{};
    // The reads below rest on these checks: entries must have the size of Elf64_Shdr to be read as
    // an array, and e_shstrndx must lie inside it. The cap of 4096 entries of 64 bytes holds the
    // array to 256 KiB.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum || header.e_shnum > 4096)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    in.seekg(static_cast<std::streamoff>(header.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
        return false;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_size > (1u << 20))
        return false;
    // The extra zero byte ends the last name even when the file's table does not, so strcmp stops
    // inside the buffer.
    std::vector<char> table(names.sh_size + 1, '\0');
    in.seekg(static_cast<std::streamoff>(names.sh_offset));
    if (!in.read(table.data(), static_cast<std::streamsize>(names.sh_size)))
        return false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= names.sh_size || std::strcmp(table.data() + s.sh_name, kVersionStampSection) != 0)
            continue;
        // A NOBITS section has a size but no bytes in the file. The first section of this name
        // decides; no later one is tried.
        if (s.sh_size < sizeof stamp || s.sh_type == SHT_NOBITS)
            return false;
        in.seekg(static_cast<std::streamoff>(s.sh_offset));
        return in.read(reinterpret_cast<char*>(&stamp), sizeof stamp) &&
               std::memcmp(stamp.magic, kVersionStampMagic, sizeof stamp.magic) == 0;
    }
    return false;
}

} // namespace

bool BrelGetFileVersion(const QString& fileName, std::int32_t& major, std::int32_t& minor, std::int32_t& release,
                        std::int32_t& build)
{
    const QString path = fileName.isEmpty() ? QCoreApplication::applicationFilePath() : fileName;
    VersionStamp stamp{};
    if (!readVersionStamp(path.toStdString(), stamp))
        return false;
    // Two numbers to a word, high half first: 0x00010002 gives major 1 and minor 2.
    major = static_cast<std::int32_t>(stamp.fileVersionMS >> 16);
    minor = static_cast<std::int32_t>(stamp.fileVersionMS & 0xFFFF);
    release = static_cast<std::int32_t>(stamp.fileVersionLS >> 16);
    build = static_cast<std::int32_t>(stamp.fileVersionLS & 0xFFFF);
    return true;
}

QString BrelFileVersionText(const QString& fileName)
{
    std::int32_t major = 0, minor = 0, release = 0, build = 0;
    if (!BrelGetFileVersion(fileName, major, minor, release, build))
        return QString();
    // The precisions are minimum widths: 7 becomes "07", but 123 stays "123".
    return QString::asprintf("%d.%.2d.%.2d.%.4d", major, minor, release, build);
}
