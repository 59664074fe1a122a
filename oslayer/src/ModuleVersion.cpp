/*
 * Reads a version record out of an ELF file without loading it, and finds the folder of the
 * running program. The identification bytes choose the 32-bit or 64-bit header layout; the section
 * table is then searched by name, and the text of the matching section is parsed into four numbers
 * and a product name. File access goes through one reader that owns the descriptor and checks
 * ranges against the size taken at opening. A failure at any stage gives an empty result, without
 * a reason.
 */
#include "oslayer/ModuleVersion.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits.h>
#include <string_view>
#include <vector>

namespace oslayer {
namespace {

constexpr std::string_view kSectionName = ".zorvik.version";
constexpr std::string_view kRecordTag = "ZVERSION ";
constexpr std::size_t kMaxRecord = 4096;

class FileReader {
public:
    explicit FileReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st { };
        // For a folder, a device or a failed open the size stays 0, so read() refuses every
        // non-empty range.
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
            size_ = static_cast<uint64_t>(st.st_size);
    }
    ~FileReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    uint64_t size() const { return size_; }

    bool read(uint64_t offset, void* out, uint64_t length) const
    {
        // Subtracting instead of adding offset and length avoids overflow with values taken from
        // the file. With size 100, offset 90 and length 20, 20 > 10 is refused.
        if (fd_ < 0 || offset > size_ || length > size_ - offset)
            return false;
        auto* dst = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t got = ::pread(fd_, dst, length, static_cast<off_t>(offset));
            // Zero means the file became shorter after its size was taken; without this test the
            // loop would never end.
            if (got <= 0)
                return false;
            dst += got;
            offset += static_cast<uint64_t>(got);
            length -= static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

struct SectionHeader {
    uint32_t name = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

template <typename Ehdr, typename Shdr> std::optional<ModuleVersion> readSections(const FileReader& file)
{
    Ehdr eh{};
    if (!file.read(0, &eh, sizeof eh))
        return std::nullopt;
    // The entry size must match the struct the entries are read into, and the last test keeps the
    // index of the name table inside the vector below.
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;

    std::vector<SectionHeader> sections(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh{};
        if (!file.read(static_cast<uint64_t>(eh.e_shoff) + uint64_t{i} * sizeof(Shdr), &sh, sizeof sh))
            return std::nullopt;
        sections[i] = {sh.sh_name, sh.sh_offset, sh.sh_size};
    }

    const SectionHeader& names = sections[eh.e_shstrndx];
    for (const SectionHeader& s : sections) {
        char name[kSectionName.size() + 1] = {};
        // The name and its terminator take 16 bytes. With a name table of 100 bytes, a name at 90
        // has only 10 left and cannot match, so the section is skipped.
        if (s.name >= names.size || names.size - s.name < sizeof name)
            continue;
        if (!file.read(names.offset + s.name, name, sizeof name))
            continue;
        // Comparing the terminator too keeps a longer name that merely begins the same way from
        // matching.
        if (std::string_view(name, kSectionName.size()) != kSectionName || name[kSectionName.size()] != '\0')
            continue;
        // The first section with the name decides: a bad size ends the search. The upper limit
        // also bounds the allocation below.
        if (s.size == 0 || s.size > kMaxRecord)
            return std::nullopt;
        std::vector<char> record(s.size);
        if (!file.read(s.offset, record.data(), s.size))
            return std::nullopt;
        // The text ends at the first zero byte, or at the section's end when there is none.
        return parseModuleVersionRecord(record.data(), strnlen(record.data(), record.size()));
    }
    return std::nullopt;
}

} // namespace

// Parses the tag followed by key=value fields separated by semicolons. Unknown keys are skipped,
// but a field without "=" rejects the whole record. Without a FileVersion field the result is
// empty.
std::optional<ModuleVersion> parseModuleVersionRecord(const char* text, std::size_t length)
{
    std::string_view record(text, length);
    if (!record.starts_with(kRecordTag))
        return std::nullopt;
    record.remove_prefix(kRecordTag.size());

    std::optional<ModuleVersion> result;
    while (!record.empty()) {
        const std::size_t end = record.find(';');
        const std::string_view field = record.substr(0, end);
        // The last field needs no semicolon; one after it leaves an empty rest, which ends the
        // loop.
        record = end == std::string_view::npos ? std::string_view{} : record.substr(end + 1);

        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        if (key == "FileVersion") {
            ModuleVersion v = result.value_or(ModuleVersion{});
            std::size_t part = 0;
            uint32_t number = 0;
            bool digits = false;
            for (std::size_t i = 0; i <= value.size(); ++i) {
                if (i == value.size() || value[i] == '.') {
                    if (!digits || part >= 4)
                        return std::nullopt;
                    v.parts[part++] = static_cast<uint16_t>(number);
                    number = 0;
                    digits = false;
                } else if (value[i] >= '0' && value[i] <= '9') {
                    number = number * 10 + static_cast<uint32_t>(value[i] - '0');
                    // Checking after each digit keeps the number small: at most 65535 * 10 + 9
                    // before the test, which fits 32 bits, so a long run of digits cannot wrap.
                    if (number > 0xFFFF)
                        return std::nullopt;
                    digits = true;
                } else {
                    return std::nullopt;
                }
            }
            if (part != 4)
                return std::nullopt;
            result = v;
        } else if (key == "ProductName") {
            if (!result)
                return std::nullopt; // the version comes first
            result->productName = std::string(value);
        }
    }
    return result;
}

std::optional<ModuleVersion> readModuleVersion(const std::string& path)
{
    FileReader file(path);
    unsigned char ident[EI_NIDENT] = {};
    if (!file.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    // The headers are copied byte for byte into structs with no swapping, so other byte orders are
    // refused.
    if (ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64)
        return readSections<Elf64_Ehdr, Elf64_Shdr>(file);
    if (ident[EI_CLASS] == ELFCLASS32)
        return readSections<Elf32_Ehdr, Elf32_Shdr>(file);
    return std::nullopt;
}

std::string programFolder()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminator, so the length it returned sets the end of the string.
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // "/opt/tool/run" gives "/opt/tool"; "/run" gives "/" instead of an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace oslayer
