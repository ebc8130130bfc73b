#ifndef TESTS_SUPPORT_TESTFILES_H
#define TESTS_SUPPORT_TESTFILES_H

#include <string>

namespace testsupport
{

// A new private folder under TMPDIR (or /tmp), named after the prefix.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

std::string ReadTextFile(const std::string& path);
void WriteTextFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

} // namespace testsupport

#endif // TESTS_SUPPORT_TESTFILES_H
