#include "Engine/Import/Sf2File.h"

#include "ReadAheadFile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace zorvik {

namespace {

// Points of "smpl" read ahead at a time (1 MB).
constexpr std::int64_t kWindowPoints = 512 * 1024;

// True when the chunk's bytes lie inside the file.
bool chunkInFile(const ChunkInfo& c, std::int64_t fileSize)
{
    return c.position >= 0 && c.size >= 0 && c.position + static_cast<std::int64_t>(c.size) <= fileSize;
}

bool findList(File& f, ChunkInfo& list, const ChunkInfo& parent, const char (&type)[5])
{
    list = ChunkInfo{};
    list.id = fourCC("LIST");
    list.formType = fourCC(type);
    return f.findChunk(list, parent, false, true, 0);
}

bool findPlain(File& f, ChunkInfo& chunk, const ChunkInfo& parent, const char (&id)[5])
{
    chunk = ChunkInfo{};
    chunk.id = fourCC(id);
    return f.findChunk(chunk, parent, false, false, 0);
}

} // namespace

String Sf2SampleHeader::name() const
{
    char text[kSf2NameBytes + 1] = {};
    std::memcpy(text, bytes, kSf2NameBytes);
    return String(text);
}

bool Sf2SampleHeader::nameIs(const char* text) const
{
    return text && std::strncmp(reinterpret_cast<const char*>(bytes), text, kSf2NameBytes) == 0;
}

std::unique_ptr<File> Sf2File::openFile(const LocationPath& p)
{
    auto f = std::make_unique<DiskFile>();
    if (f->open(p, false, false, false) != kFileOk)
        return nullptr;
    return f;
}

void Sf2File::clear()
{
    m_heldFile.reset();
    m_window.clear();
    path.clear();
    m_stamp = FileStamp{};
    sampleHeaders.clear();
    presetHeaders.reset();
    presetCount = 0;
    for (ChunkInfo* c : {&smpl, &shdr, &phdr, &igen, &pgen, &ibag, &pbag, &inst, &sfbk, &info, &sdta, &pdta})
        *c = ChunkInfo{};
    sampleDataPosition = 0;
    majorVersion = 0;
    pointsHeld = 0;
}

bool Sf2File::open(const LocationPath& p)
{
    if (p.isEmpty()) {
        clear();
        return false;
    }
    if (holds(p))
        return true;

    // The held sample headers and the open file belong to the old file.
    sampleHeaders.clear();
    m_heldFile.reset();
    m_window.clear();
    path.assign(p);
    m_stamp = stampOf(p);

    std::unique_ptr<File> file = openFile(p);
    if (!file) {
        clear();
        return false;
    }
    // The directory walk reads a few bytes at a time: through a read-ahead view.
    ReadAheadFile view(*file);
    const bool ok = readDirectory(view);
    file->close();
    if (!ok)
        clear();
    return ok;
}

bool Sf2File::holds(const LocationPath& p) const
{
    return isHeld() && p.equals(path, true) && stampOf(p) == m_stamp;
}

Sf2File::FileStamp Sf2File::stampOf(const LocationPath& p) const
{
    std::string native;
    struct stat st;
    if (!p.toNativePath(native) || ::stat(native.c_str(), &st) != 0)
        return {};
    return {static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool Sf2File::readDirectory(File& f)
{
    if (f.seek(0, false) != kFileOk)
        return false;
    sfbk = ChunkInfo{};
    sfbk.id = fourCC("RIFF");
    sfbk.formType = fourCC("sfbk");
    if (!f.findForm(sfbk, false, 0))
        return false;
    // The form's size counts its type; its children start at the data position.
    ChunkInfo body = sfbk;
    body.size -= 4;

    if (!findList(f, info, body, "INFO"))
        return false;
    ChunkInfo ifil;
    if (!findPlain(f, ifil, info, "ifil") || ifil.size < 4)
        return false;
    unsigned char version[4];
    if (f.seek(ifil.position, false) != kFileOk || f.read(version, 4) != 4)
        return false;
    majorVersion = bytes::loadLE16(version);
    if (majorVersion < 2)
        return false;

    if (!findList(f, sdta, body, "sdta") || !findList(f, pdta, body, "pdta"))
        return false;
    if (!findPlain(f, smpl, sdta, "smpl"))
        return false;
    const std::int64_t inFile = std::max<std::int64_t>(f.size() - smpl.position, 0);
    pointsHeld = std::min<std::int64_t>(std::max<std::int64_t>(smpl.size, 0), inFile) / 2;
    if (!findPlain(f, shdr, pdta, "shdr") || !findPlain(f, phdr, pdta, "phdr")
        || !findPlain(f, igen, pdta, "igen") || !findPlain(f, pgen, pdta, "pgen")
        || !findPlain(f, ibag, pdta, "ibag") || !findPlain(f, pbag, pdta, "pbag")
        || !findPlain(f, inst, pdta, "inst"))
        return false;

    // The preset buffer is sized by the chunk only once its bytes are known
    // to be in the file.
    if (!chunkInFile(phdr, f.size()))
        return false;
    presetCount = static_cast<std::int32_t>(static_cast<std::size_t>(phdr.size) / kSf2PresetHeaderBytes);
    presetHeaders.reset();
    const std::size_t bytes = (static_cast<std::size_t>(presetCount) + 1) * kSf2PresetHeaderBytes;
    presetHeaders.reset(new unsigned char[bytes]());
    if (f.seek(phdr.position, false) != kFileOk)
        return false;
    return f.read(presetHeaders.get(), static_cast<std::size_t>(phdr.size))
        == static_cast<std::size_t>(phdr.size);
}

bool Sf2File::readSampleHeaders(const LocationPath& p)
{
    if (!holds(p)) {
        if (!open(p))
            return false;
    }
    if (!sampleHeaders.isEmpty())
        return true;

    // Opened here (the file may have gone since the directory was read) and
    // kept open for the points that are read next.
    File* file = heldFile();
    if (!file)
        return false;
    sampleDataPosition = smpl.position;
    sampleHeaders.clear();

    // Records are read from the "shdr" chunk only; a chunk that ends (or a
    // file that ends) before the terminal record leaves no list. The chunk
    // is read in one go, but never more of it than the file holds.
    using Node = ChainedList<Sf2SampleHeader>::Node;
    Node* tail = &sampleHeaders.head();
    const std::int64_t inFile = std::max<std::int64_t>(file->size() - shdr.position, 0);
    const std::int64_t records = std::min<std::int64_t>(std::max<std::int64_t>(shdr.size, 0), inFile)
        / static_cast<std::int64_t>(kSf2SampleHeaderBytes);
    std::vector<unsigned char> table(static_cast<std::size_t>(records) * kSf2SampleHeaderBytes);
    const std::size_t got = file->seek(shdr.position, false) == kFileOk && !table.empty()
        ? file->read(table.data(), table.size())
        : 0;
    for (std::int64_t i = 0; i < records; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * kSf2SampleHeaderBytes;
        if (at + kSf2SampleHeaderBytes > got)
            break;
        auto block = std::make_unique<Sf2SampleHeader>();
        std::memcpy(block->bytes, table.data() + at, kSf2SampleHeaderBytes);
        if (block->nameIs("EOS") || (block->start() == 0 && block->end() == 0))
            return true;
        // Appended at the tail kept here, so long lists take linear time.
        auto terminator = std::make_unique<Node>();
        tail->item = block.release();
        tail->next = terminator.release();
        tail = tail->next;
    }
    // A damaged list is read again next time, from the file opened afresh.
    sampleHeaders.clear();
    m_heldFile.reset();
    return false;
}

Sf2SampleHeader* Sf2File::findSample(const char* name) const
{
    if (!name)
        return nullptr;
    for (Sf2SampleHeader* h : sampleHeaders)
        if (h->nameIs(name))
            return h;
    return nullptr;
}

String Sf2File::presetName(int i) const
{
    if (!presetHeaders || i < 0 || i >= presetCount)
        return String();
    char text[kSf2NameBytes + 1] = {};
    std::memcpy(
        text, presetHeaders.get() + static_cast<std::size_t>(i) * kSf2PresetHeaderBytes, kSf2NameBytes);
    return String(text);
}

std::uint16_t Sf2File::presetBagIndex(int i) const
{
    if (!presetHeaders || i < 0 || i >= presetCount)
        return 0;
    const unsigned char* r = presetHeaders.get() + static_cast<std::size_t>(i) * kSf2PresetHeaderBytes;
    return bytes::loadLE16(r + 24);
}

int Sf2File::readSamplePoints(const Sf2SampleHeader& header, std::vector<std::int16_t>& points)
{
    points.clear();
    if (!isHeld())
        return kSf2ReadCannotOpen;
    if (isCompressed(header))
        return kSf2ReadUnsupported;
    if (!pointsInFile(header))
        return kSf2ReadCorrupt;
    File* file = heldFile();
    if (!file)
        return kSf2ReadCannotOpen;
    const std::uint32_t start = header.start();
    const std::size_t count = header.end() - start;
    points.resize(count);
    // Short samples come from the read-ahead window; long ones are read
    // straight into the points. Either way each is then put in the
    // machine's order.
    const bool read = count <= kWindowPoints / 4
        ? copyFromWindow(*file, start, count, points.data())
        : file->seek(smpl.position + 2 * static_cast<std::int64_t>(start), false) == kFileOk
            && file->read(points.data(), count * 2) == count * 2;
    if (!read) {
        points.clear();
        return kSf2ReadCorrupt;
    }
    if constexpr (std::endian::native != std::endian::little) {
        for (std::int16_t& p : points)
            p = static_cast<std::int16_t>(bytes::loadLE16(&p));
    }
    return kSf2ReadOk;
}

bool Sf2File::copyFromWindow(File& file, std::uint32_t start, std::size_t count, std::int16_t* out)
{
    const std::int64_t first = start;
    const std::int64_t last = first + static_cast<std::int64_t>(count);
    const std::int64_t windowEnd = m_windowStart + static_cast<std::int64_t>(m_window.size());
    if (first < m_windowStart || last > windowEnd) {
        m_window.clear();
        m_windowStart = first;
        const std::int64_t n = std::min<std::int64_t>(kWindowPoints, pointsHeld - first);
        if (n < static_cast<std::int64_t>(count))
            return false;
        m_window.resize(static_cast<std::size_t>(n));
        const std::size_t bytes = m_window.size() * 2;
        if (file.seek(smpl.position + 2 * first, false) != kFileOk
            || file.read(m_window.data(), bytes) != bytes) {
            m_window.clear();
            return false;
        }
    }
    std::memcpy(out, m_window.data() + (first - m_windowStart), count * 2);
    return true;
}

File* Sf2File::heldFile()
{
    if (!isHeld())
        return nullptr;
    if (!m_heldFile)
        m_heldFile = openFile(path);
    return m_heldFile.get();
}

bool Sf2File::pointsInFile(const Sf2SampleHeader& header) const
{
    // Unsigned fields: a reversed range would wrap to about 4G points.
    return header.end() > header.start() && static_cast<std::int64_t>(header.end()) <= pointsHeld;
}

bool Sf2File::isCompressed(const Sf2SampleHeader& header) const
{
    return header.isCompressed() || majorVersion >= 3;
}

} // namespace zorvik
