#pragma once

// An open XML file to read: the checks and the messages of opening and reading it. Private to
// the component.

#include "XMLDocument.h"

#include <cstddef>
#include <string>

namespace xmldoc {

class FileReader
{
public:
    // Throws XMLError when the path is missing, a folder, not a regular file, unreadable or
    // too large.
    explicit FileReader(const std::string& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The size when it was opened.
    std::size_t size() const { return m_size; }
    // Up to most bytes; 0 at the end of the file. Throws XMLError on a read error.
    std::size_t read(char* into, std::size_t most);

    XMLError tooLarge() const;
    XMLError empty() const;

private:
    std::string m_path;
    int m_fd = -1;
    std::size_t m_size = 0;
};

} // namespace xmldoc
