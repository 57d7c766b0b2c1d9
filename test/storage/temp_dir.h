/*
 * Reads, replaces and extends whole files as raw byte vectors in binary mode, so no newline
 * translation alters the bytes. Each stream closes when its function returns, which lets a
 * following read see what was written.
 */
#ifndef BRIVANE_TEST_STORAGE_TEMP_DIR_H
#define BRIVANE_TEST_STORAGE_TEMP_DIR_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_util/temp_dir.h"

namespace brivane::test {

// A file that cannot be opened yields an empty vector, the same result as an empty file.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void AppendFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_STORAGE_TEMP_DIR_H
