#pragma once

// Path operations the program needs: splitting a file path, and reading the file named on the
// command line.

#include <string>

class PathTools
{
public:
    // Splits "/a/b/c.xml" into folder "/a/b/", file name "c.xml" and extension "xml".
    // A path without a folder gives an empty folder.
    void SplitPath(const std::string& fullPath, std::string& folder, std::string& fileName,
                   std::string& extension) const;
    // The command-line text, without surrounding blanks and one pair of surrounding quotes.
    std::string PathFromCommandLine(const std::string& commandLine) const;
};
