// Writes a generated XML file of one of five shapes to standard output, the same bytes for the
// same arguments on every machine (own random sequence, no locale, no clock).
//
//   xmlviewer-gen records  MEGABYTES   many <record> elements of 5-10 short indented fields
//   xmlviewer-gen document MEGABYTES   mixed prose: nested sections, inline elements, comments,
//                                      PIs, CDATA, character and entity references, non-ASCII
//   xmlviewer-gen deep     MEGABYTES   chains nested 10,000 levels deep, text around each level
//   xmlviewer-gen wide     MEGABYTES   one element with as many children as fit
//   xmlviewer-gen dense    MEGABYTES   one element with a line per child, <c>7</c>: three tree
//                                      nodes (the element, its text, the line end) per 9 bytes
//   xmlviewer-gen wide --children N    one element with exactly N children
//
// A megabyte is 2^20 bytes; the file ends at the first whole unit (record, section, chain,
// child) that reaches the size, so it is at most one unit larger.
//
// Every shape holds the word "zebra" (which no shape has otherwise) about once per KiB: the
// first text written after each KiB takes it in place of its word or number, the random picks
// made as before, so the shape keeps its nodes and the other words their rates. The benchmark
// replaces it: a word with about 100,000 matches at 100 MB in every shape.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A fixed linear congruential sequence: std::uniform_int_distribution is not the same on
// every standard library, and the files must be.
class Sequence
{
public:
    std::uint32_t next(std::uint32_t bound)
    {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(m_state >> 33) % bound;
    }
    template<std::size_t N>
    const char* pick(const char* const (&words)[N])
    {
        return words[next(N)];
    }

private:
    std::uint64_t m_state = 0x2545F4914F6CDD1DULL;
};

// Buffers the output and counts what was written.
class Output
{
public:
    ~Output() { flush(); }
    Output& operator<<(std::string_view text)
    {
        m_buffer.append(text);
        if (m_buffer.size() >= (1u << 20))
            flush();
        return *this;
    }
    Output& operator<<(std::uint64_t number)
    {
        return *this << std::string_view(std::to_string(number));
    }
    // A char would otherwise print as its code.
    Output& operator<<(char) = delete;
    std::uint64_t written() const { return m_flushed + m_buffer.size(); }
    // True when a KiB has been written since the last planted word: the next text takes it.
    bool plantDue()
    {
        if (written() < m_nextPlant)
            return false;
        m_nextPlant = written() + kPlantEvery;
        return true;
    }
    // word, or the planted one when due.
    std::string_view orPlanted(std::string_view word) { return plantDue() ? kPlanted : word; }
    static constexpr std::string_view kPlanted = "zebra";
    static constexpr std::uint64_t kPlantEvery = 1024;
    void flush()
    {
        if (!m_buffer.empty()
            && std::fwrite(m_buffer.data(), 1, m_buffer.size(), stdout) != m_buffer.size()) {
            std::perror("xmlviewer-gen: write");
            std::exit(1);
        }
        m_flushed += m_buffer.size();
        m_buffer.clear();
    }

private:
    std::string m_buffer;
    std::uint64_t m_flushed = 0;
    std::uint64_t m_nextPlant = kPlantEvery;
};

const char* const kFirst[] = {"Anna", "Bo", "Carl", "Dina", "Erik", "Femke", "Goran", "Hana"};
const char* const kLast[] = {"Berg", "Lind", "Holm", "Dahl", "Ek", "Nordin", "Wall", "Sund"};
const char* const kCity[] = {"Oslo", "Turku", "Lund", "Aarhus", "Tartu", "Riga", "Gdansk"};
const char* const kType[] = {"customer", "supplier", "partner", "prospect"};
const char* const kStatus[] = {"active", "closed", "pending", "on hold"};
const char* const kWords[] = {"the",   "data",  "file",  "tree",  "node",   "value", "of",
                              "large", "small", "reads", "shows", "window", "and",   "text",
                              "every", "line",  "quick", "order", "field",  "is",    "a"};
const char* const kNonAscii[] = {"café",   "naïve",     "Ærø",  "Straße",   "Ελληνικά",
                                 "日本語", "žluťoučký", "€ 12", "São Paulo"};

void Records(Output& out, std::uint64_t bytes)
{
    Sequence random;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<records>\n";
    for (std::uint64_t id = 1; out.written() < bytes; ++id) {
        out << "  <record id=\"" << id << "\" type=\"" << random.pick(kType) << "\">\n";
        const std::uint32_t fields = 5 + random.next(6);
        for (std::uint32_t f = 0; f < fields; ++f) {
            switch (f) {
            case 0:
                out << "    <name>" << random.pick(kFirst) << " " << random.pick(kLast)
                    << "</name>\n";
                break;
            case 1:
                out << "    <city>" << out.orPlanted(random.pick(kCity)) << "</city>\n";
                break;
            case 2:
                out << "    <amount>" << std::uint64_t(random.next(100000)) << ".50</amount>\n";
                break;
            case 3:
                out << "    <status>" << out.orPlanted(random.pick(kStatus)) << "</status>\n";
                break;
            case 4:
                out << "    <code>C" << std::uint64_t(random.next(1000000)) << "</code>\n";
                break;
            case 5:
                out << "    <company>" << random.pick(kLast)
                    << (random.next(4) == 0 ? " &amp; " : " and ") << random.pick(kLast)
                    << "</company>\n";
                break;
            case 6:
                out << "    <rule>a &lt; b</rule>\n";
                break;
            case 7:
                out << "    <phone>+47 " << std::uint64_t(random.next(90000000) + 10000000)
                    << "</phone>\n";
                break;
            case 8:
                out << "    <note>" << random.pick(kWords) << " " << random.pick(kWords)
                    << "</note>\n";
                break;
            default:
                out << "    <tag>" << out.orPlanted(random.pick(kWords)) << "</tag>\n";
                break;
            }
        }
        if (random.next(8) == 0)
            out << "    <flag/>\n";
        out << "  </record>\n";
    }
    out << "</records>\n";
}

void Sentence(Output& out, Sequence& random)
{
    const std::uint32_t words = 6 + random.next(14);
    for (std::uint32_t w = 0; w < words; ++w) {
        if (w != 0)
            out << " ";
        switch (random.next(24)) {
        case 0:
            out << "<em>" << random.pick(kWords) << "</em>";
            break;
        case 1:
            out << "<link href=\"#s" << std::uint64_t(random.next(500)) << "\">"
                << random.pick(kWords) << "</link>";
            break;
        case 2:
            out << random.pick(kNonAscii);
            break;
        case 3:
            out << "&amp;";
            break;
        case 4:
            out << "caf&#233; &#x2014;";
            break;
        case 5:
            out << "&lt;b&gt;";
            break;
        default:
            out << out.orPlanted(random.pick(kWords));
        }
    }
    out << ".";
}

void Section(Output& out, Sequence& random, std::uint64_t& id, int depth)
{
    const std::string indent(2 * depth, ' ');
    out << indent << "<section id=\"s" << ++id << "\" level=\"" << std::uint64_t(depth) << "\">\n";
    out << indent << "  <title>";
    Sentence(out, random);
    out << "</title>\n";
    const std::uint32_t paragraphs = 1 + random.next(4);
    for (std::uint32_t p = 0; p < paragraphs; ++p) {
        out << indent << "  <para class='" << random.pick(kWords) << "'>";
        const std::uint32_t sentences = 1 + random.next(4);
        for (std::uint32_t s = 0; s < sentences; ++s) {
            if (s != 0)
                out << " ";
            Sentence(out, random);
        }
        out << "</para>\n";
        switch (random.next(6)) {
        case 0:
            out << indent << "  <!-- " << random.pick(kWords) << " note -->\n";
            break;
        case 1:
            out << indent << "  <?render page-break=\"" << std::uint64_t(random.next(2))
                << "\"?>\n";
            break;
        case 2:
            out << indent << "  <code><![CDATA[if (a < b && c > d) { return \""
                << random.pick(kWords) << "\"; }]]></code>\n";
            break;
        default:
            break;
        }
    }
    if (depth < 4 && random.next(3) == 0) {
        const std::uint32_t nested = 1 + random.next(3);
        for (std::uint32_t n = 0; n < nested; ++n)
            Section(out, random, id, depth + 1);
    }
    out << indent << "</section>\n";
}

void Document(Output& out, std::uint64_t bytes)
{
    Sequence random;
    std::uint64_t id = 0;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a generated book -->\n"
           "<book xml:lang=\"en\" edition=\"1\">\n";
    while (out.written() < bytes)
        Section(out, random, id, 1);
    out << "</book>\n";
}

void Deep(Output& out, std::uint64_t bytes)
{
    constexpr std::uint64_t kLevels = 10000;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<deep>\n";
    for (std::uint64_t chain = 1; out.written() < bytes; ++chain) {
        for (std::uint64_t level = 1; level <= kLevels; ++level)
            out << "<level n=\"" << level << "\">text " << out.orPlanted("before") << " " << level
                << "\n";
        for (std::uint64_t level = kLevels; level >= 1; --level)
            out << "text " << out.orPlanted("after") << " " << level << "</level>\n";
        out << "between chains " << chain << "\n";
    }
    out << "</deep>\n";
}

void Wide(Output& out, std::uint64_t bytes, std::uint64_t children)
{
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<wide>\n";
    for (std::uint64_t n = 1; children ? n <= children : out.written() < bytes; ++n)
        out << "  <item n=\"" << n << "\">" << out.orPlanted("value") << " " << n << "</item>\n";
    out << "</wide>\n";
}

// Node-dense, as sensor logs or sparse matrices: the tree holds a node for about every 3 bytes.
void Dense(Output& out, std::uint64_t bytes)
{
    Sequence random;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dense>\n";
    static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    while (out.written() < bytes)
        out << "<c>" << out.orPlanted(random.pick(kDigits)) << "</c>\n";
    out << "</dense>\n";
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: xmlviewer-gen records|document|deep|wide|dense MEGABYTES > FILE\n"
                         "       xmlviewer-gen wide --children N > FILE\n");
    std::exit(2);
}

std::uint64_t Number(const char* text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0)
        Usage();
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        Usage();
    const std::string_view shape = argv[1];
    Output out;
    if (shape == "wide" && std::strcmp(argv[2], "--children") == 0) {
        if (argc != 4)
            Usage();
        Wide(out, 0, Number(argv[3]));
        return 0;
    }
    if (argc != 3)
        Usage();
    const std::uint64_t bytes = Number(argv[2]) << 20;
    if (shape == "records")
        Records(out, bytes);
    else if (shape == "document")
        Document(out, bytes);
    else if (shape == "deep")
        Deep(out, bytes);
    else if (shape == "wide")
        Wide(out, bytes, 0);
    else if (shape == "dense")
        Dense(out, bytes);
    else
        Usage();
    return 0;
}
