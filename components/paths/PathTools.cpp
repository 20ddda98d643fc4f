/*
 * Splits a path into folder, name and extension, and trims a path given on a command line down to
 * the path itself.
 */
#include "PathTools.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

void PathTools::SplitPath(const std::string& fullPath, std::string& folder, std::string& fileName,
                          std::string& extension) const
{
    // The folder keeps its trailing slash, so folder + fileName gives back fullPath.
    const std::size_t slash = fullPath.find_last_of('/');
    if (slash == std::string::npos) {
        folder.clear();
        fileName = fullPath;
    } else {
        folder = fullPath.substr(0, slash + 1);
        fileName = fullPath.substr(slash + 1);
    }
    // A leading dot marks a hidden file, not an extension.
    const std::size_t dot = fileName.find_last_of('.');
    // ".bashrc" gets no extension, and "a.tar.gz" gets "gz".
    if (dot == std::string::npos || dot == 0)
        extension.clear();
    else
        extension = fileName.substr(dot + 1);
}

std::string PathTools::PathFromCommandLine(const std::string& commandLine) const
{
    std::size_t begin = 0;
    std::size_t end = commandLine.size();
    while (begin < end && IsBlank(commandLine[begin]))
        ++begin;
    while (end > begin && IsBlank(commandLine[end - 1]))
        --end;
    // Quotes go only when the same kind opens and closes the text: "\"a b\"" gives a b, while a
    // lone quote or mixed quotes stay.
    if (end - begin >= 2) {
        const char first = commandLine[begin];
        if ((first == '"' || first == '\'') && commandLine[end - 1] == first) {
            ++begin;
            --end;
        }
    }
    return commandLine.substr(begin, end - begin);
}
