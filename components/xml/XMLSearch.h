#pragma once

// Find and replace over a document's own records (not a tree of widgets): element names,
// attribute names, attribute values and texts, each as the panels show them (references
// expanded, line ends read as "\n"). Plain text or a regular expression (PCRE2, compiled to
// machine code where the processor allows). Work can be done in slices, so that a window stays
// responsive on a large document.

#include "XMLDocument.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct XMLSearchOptions
{
    bool matchCase = false;
    bool wholeWord = false;
    bool regularExpression = false;
    bool elementNames = true;
    bool attributeNames = true;
    bool attributeValues = true;
    bool texts = true;
};

enum class XMLField : int { ElementName = 0, AttributeName = 1, AttributeValue = 2, Text = 3 };

// One match: in the name of the element key, in its attribute at a position (from 1), or in the
// text segment key; begin and end are bytes of the field's text (UTF-8).
struct XMLMatch
{
    XMLField field = XMLField::Text;
    XMLKey key = 0;
    int attribute = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const XMLMatch& other) const = default;
};

class XMLSearch
{
public:
    // Raises XMLError with the reason when pattern is not a valid expression.
    XMLSearch(const XMLDocument& document, const std::string& pattern,
              const XMLSearchOptions& options);
    ~XMLSearch();
    XMLSearch(const XMLSearch&) = delete;
    XMLSearch& operator=(const XMLSearch&) = delete;

    // --- In slices -------------------------------------------------------------------------
    // Starts looking for the match after from (before it, backward); without from, from the
    // start (the end). Wrap: past the end, on from the start (and the other way round).
    void StartFind(const std::optional<XMLMatch>& from, bool forward, bool wrap);
    // Starts counting every match, and those before the match at (if given).
    void StartCount(const std::optional<XMLMatch>& at = std::nullopt);
    // Reads fields until about budget bytes are read or the work is done; true when done.
    bool Work(std::size_t budget);
    // After a find: the match, if any. After a count: how many.
    const std::optional<XMLMatch>& Found() const;
    std::uint64_t Count() const;
    // After a count with a match given: how many come before it (its number is one more).
    std::uint64_t CountBefore() const;
    // How much of the work is done, 0 to 1.
    double Fraction() const;

    // --- At once ---------------------------------------------------------------------------
    std::optional<XMLMatch> FindNext(const std::optional<XMLMatch>& from, bool forward, bool wrap);
    std::uint64_t CountAll();
    // Every match in document order.
    std::vector<XMLMatch> FindAll();

    // The text of a match's field, as searched.
    std::string FieldText(const XMLMatch& match) const;
    // What the match is replaced with: with itself for plain text; for an expression, with
    // $1, ${name}, ... replaced by the groups of the match.
    std::string Replacement(const XMLMatch& match, const std::string& with) const;
    // Replaces one match (which must still be one) and raises the usual events: "" when done,
    // else why not (the message of a rename an invalid name is refused with).
    std::string Replace(const XMLMatch& match, const std::string& with);

    struct ReplaceAllResult
    {
        std::uint64_t replaced = 0;
        std::uint64_t refused = 0;
        std::string refusal;          // the first reason a match was left alone
        std::vector<XMLKey> renamed;  // elements whose names changed
        std::vector<XMLKey> valuesOf; // elements whose attribute names or values changed
    };
    // Replaces every match, writing only the matched bytes anew; TextChanged for each text.
    // One undo step, "Replace All". With through, it ends after that field (as LastReplaced
    // gave it): a Replace All that was stopped, done again on the same document.
    ReplaceAllResult ReplaceAll(const std::string& with,
                                const std::optional<XMLMatch>& through = std::nullopt);
    // The same in slices of Work: the undo step stays open until the work is done or stopped,
    // so the document must not be edited otherwise meanwhile.
    void StartReplaceAll(const std::string& with,
                         const std::optional<XMLMatch>& through = std::nullopt);
    // What the Replace All has done so far.
    const ReplaceAllResult& Replaced() const;
    // The last field the Replace All changed or refused, as a match at its start; none yet.
    std::optional<XMLMatch> LastReplaced() const;

    const std::string& Pattern() const;
    const XMLSearchOptions& Options() const;
    // Ends the work in progress where it is. A Replace All keeps what it replaced, as one step.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
