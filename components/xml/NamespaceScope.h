#pragma once

// The namespace prefixes in scope at one point of a walk through the elements, for the checks
// that loading and saving make. Private to the component.

#include <string>
#include <unordered_map>
#include <vector>

namespace xmldoc {

inline constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr const char* kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

class NamespaceScope
{
public:
    // What to give back to leave() when the element whose declarations follow ends.
    std::size_t mark() const { return m_declared.size(); }
    // "" is the default namespace.
    void bind(const std::string& prefix, const std::string& uri)
    {
        m_uris[prefix].push_back(uri);
        m_declared.push_back(prefix);
    }
    // Drops the declarations made since mark.
    void leave(std::size_t mark)
    {
        for (std::size_t i = m_declared.size(); i > mark; --i)
            m_uris[m_declared[i - 1]].pop_back();
        m_declared.resize(mark);
    }
    // The namespace the prefix stands for, or nullptr when it is not declared.
    const std::string* resolve(const std::string& prefix) const
    {
        static const std::string xmlNamespace = kXmlNamespace;
        if (prefix == "xml")
            return &xmlNamespace;
        const auto it = m_uris.find(prefix);
        return it == m_uris.end() || it->second.empty() ? nullptr : &it->second.back();
    }

private:
    std::unordered_map<std::string, std::vector<std::string>> m_uris;
    std::vector<std::string> m_declared; // prefixes in the order they were bound
};

} // namespace xmldoc
