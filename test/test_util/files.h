#ifndef BRIVANE_TEST_TEST_UTIL_FILES_H
#define BRIVANE_TEST_TEST_UTIL_FILES_H

// Whole-file reads and writes for tests that look at or forge what the code under test stores.
// A file that cannot be read reads as empty (a test then compares against what it expected); a
// write that fails throws, so that a test never goes on with a file it did not make.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivane::test {

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace files_detail {

inline void Write(const std::filesystem::path& path, const char* data, std::size_t size, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace files_detail

// Replaces the file's content (creating it).
inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    files_detail::Write(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), std::ios::trunc);
}

inline void WriteFileText(const std::filesystem::path& path, const std::string& text) {
    files_detail::Write(path, text.data(), text.size(), std::ios::trunc);
}

// Adds to the end of the file (creating it).
inline void AppendFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    files_detail::Write(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), std::ios::app);
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_TEST_UTIL_FILES_H
