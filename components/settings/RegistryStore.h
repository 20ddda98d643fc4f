#pragma once

// A small persistent store of named text values under hierarchical key paths such as
// "HKEY_LOCAL_MACHINE\Software\Tarvo\Data". It lives in one file under the user's configuration
// folder ($XDG_CONFIG_HOME, else ~/.config), replaced atomically on every write.

#include <filesystem>
#include <stdexcept>
#include <string>

class RegistryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class RegistryStore
{
public:
    // The store file in the user's configuration folder.
    RegistryStore();
    // A store kept in file (tests).
    explicit RegistryStore(std::filesystem::path file);

    bool KeyExists(const std::string& keyPath) const;
    // Creates the key (and its missing ancestors). status is left for the caller; returns 0.
    long CreateKey(const std::string& keyPath, long& status);
    // value receives the stored text ("" when none). Raises RegistryError on an unreadable
    // store. A damaged store file raises once: it is moved aside (the message names where) and
    // the next call finds a fresh, empty store. Returns whether the value existed.
    bool ReadValue(const std::string& keyPath, const std::string& valueName,
                   std::string& value) const;
    // Stores the text, creating the key if needed. Raises RegistryError when it cannot write.
    bool WriteValue(const std::string& keyPath, const std::string& valueName,
                    const std::string& value);

    const std::filesystem::path& File() const { return m_file; }

private:
    std::filesystem::path m_file;
};
