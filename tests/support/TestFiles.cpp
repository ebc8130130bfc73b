/*
 * Wraps file access for tests: making a folder, reading and writing throw on failure, while
 * removal and the existence check ignore error codes.
 */
#include "support/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport
{

std::string MakeTempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string((base != nullptr && base[0] != '\0') ? base : "/tmp") + "/loopcheck-" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp " + pattern);
    }
    return std::string(buffer.data());
}

void RemoveTree(const std::string& path)
{
    // The error_code overload does not throw for file system errors, so a teardown can call this
    // on a path already gone.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    // An empty file inserts nothing and sets only text's failbit, so the result is an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
    {
        throw std::runtime_error("cannot write " + path);
    }
}

bool FileExists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

} // namespace testsupport
