/*
 * Turns painted pictures into pixel vectors and checks them against PNG files through libpng's
 * simplified image functions. expectGolden() drives it: it copies the picture with alpha forced to
 * 255, then either writes the golden file through writePng() or loads it through readPng() and
 * compares pixel by pixel. Both directions share one layout, packed ARGB words in memory and R, G,
 * B, A bytes in the file buffer, so the two conversions must stay exact opposites. The source and
 * build folders come from macros that the build has to define.
 */
#pragma once
// Golden images: 0xAARRGGBB pixels to and from 8-bit RGBA PNG files, and the
// comparison of a painted picture with its committed image.
//
// ZORVIK_UPDATE_GOLDENS=1 rewrites the golden images; a failing comparison
// writes a diff image (differing pixels in red) under the build folder
// (<build>/test-output/golden-diffs), never into the source tree.
#include "uia/Picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vgltest {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<std::uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// 0xAARRGGBB pixels to and from 8-bit RGBA PNG files.
inline bool writePng(const fs::path& path, int w, int h, const std::vector<std::uint32_t>& argb)
{
    std::vector<std::uint8_t> rgba;
    rgba.reserve(argb.size() * 4);
    // The shifts pick red, green, blue, then alpha: 0xFF102030 becomes the bytes 10 20 30 FF.
    for (std::uint32_t p : argb)
        for (int shift : {16, 8, 0, 24})
            rgba.push_back(static_cast<std::uint8_t>(p >> shift));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

// The outputs are assigned only after the whole image has been decoded, so on failure they keep
// their old values.
inline bool readPng(const fs::path& path, int& w, int& h, std::vector<std::uint32_t>& argb)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return false;
    // Set after the header is read and before the buffer is sized: libpng converts to this format,
    // and PNG_IMAGE_SIZE depends on it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0)
        return false;
    w = static_cast<int>(image.width);
    h = static_cast<int>(image.height);
    argb.resize(rgba.size() / 4);
    for (std::size_t i = 0; i < argb.size(); ++i) {
        const std::uint8_t* p = &rgba[i * 4];
        // The bytes are widened before shifting, because a plain int would overflow when a byte of
        // 128 or more moves up by 24.
        argb[i] = static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[0]) << 16
            | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    }
    return true;
}

/// Compares the picture (alpha forced opaque) with tests/vgl/golden/NAME.png.
inline void expectGolden(const uia::Picture& p, const std::string& name)
{
    std::vector<std::uint32_t> painted(static_cast<std::size_t>(p.width() * p.height()));
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x)
            painted[static_cast<std::size_t>(y * p.width() + x)] = p.pixel(x, y) | 0xFF000000u;
    const fs::path golden = fs::path(ZORVIK_SOURCE_DIR) / "tests" / "vgl" / "golden" / (name + ".png");
    const char* update = std::getenv("ZORVIK_UPDATE_GOLDENS");
    // Only the first character counts, so "10" also rewrites.
    if (update != nullptr && *update == '1') {
        ASSERT_TRUE(writePng(golden, p.width(), p.height(), painted));
        // Skipping, like a failed ASSERT, returns from this function alone; the calling test
        // carries on after it.
        GTEST_SKIP() << "golden image rewritten: " << golden;
    }
    int w = 0, h = 0;
    std::vector<std::uint32_t> expected;
    ASSERT_TRUE(readPng(golden, w, h, expected)) << golden;
    // The size checks must come before the loop, which indexes both vectors by the painted count.
    ASSERT_EQ(w, p.width());
    ASSERT_EQ(h, p.height());
    int wrong = 0;
    std::vector<std::uint32_t> diff(painted.size());
    for (std::size_t i = 0; i < painted.size(); ++i) {
        const bool same = painted[i] == expected[i];
        wrong += same ? 0 : 1;
        // Equal pixels are dimmed to a quarter so the red ones stand out. The mask removes bits
        // shifted in from the neighbouring channel: 0xFF102030 becomes 0xFF04080C.
        diff[i] = same ? (0xFF000000u | ((painted[i] >> 2) & 0x3F3F3Fu)) : 0xFFFF0000u;
    }
    if (wrong != 0) {
        const fs::path folder = fs::path(ZORVIK_BINARY_DIR) / "test-output" / "golden-diffs";
        std::error_code ec;
        // The error code overload does not throw, so the mismatch is reported even when the folder
        // or the diff cannot be written.
        fs::create_directories(folder, ec);
        const fs::path diffPath = folder / (name + ".diff.png");
        writePng(diffPath, w, h, diff);
        ADD_FAILURE() << wrong << " pixels differ; diff image: " << diffPath;
    }
}

} // namespace vgltest
