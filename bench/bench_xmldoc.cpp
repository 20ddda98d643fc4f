// Load, save and import of a generated ~100 MB document, as ratios against references measured in the
// same run: a plain expat parse with no handlers (time and peak memory) and a plain file copy
// (time). Each measurement runs in its own child process so that peak memory is its own.
//
//   bench_xmldoc [SIZE_MB]   (default 100)

#include "XMLDocument.h"

#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Appends whole book records until the size reaches bytes, so the result overshoots by at most one
// record plus the closing tag; the fixed seed 7 gives the same document on every run, and every
// tenth book adds a comment and a CDATA section.
std::string generate(std::size_t bytes)
{
    std::mt19937 random(7);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n<catalog>\n";
    // The extra 4096 bytes leave room for the last record, which is far shorter, and the closing
    // tag, so appending past bytes need not reallocate the whole buffer.
    doc.reserve(bytes + 4096);
    long id = 0;
    while (doc.size() < bytes) {
        doc += "  <book id=\"b" + std::to_string(++id) + "\" lang='en' available=\"yes\">\n";
        doc += "    <title>Title number " + std::to_string(random() % 100000)
               + " &amp; more</title>\n";
        doc += "    <author><first>Ann</first><last>Writer" + std::to_string(random() % 1000)
               + "</last></author>\n";
        doc += "    <price currency=\"EUR\">" + std::to_string(random() % 100) + ".95</price>\n";
        if (id % 10 == 0)
            doc += "    <!-- a comment --><note><![CDATA[x < y & z]]></note>\n";
        doc += "    <description>Some text caf\xC3\xA9 with an entity &lt;b&gt; and more words to "
               "read.</description>\n";
        doc += "    <empty/>\n  </book>\n";
    }
    return doc + "</catalog>\n";
}

// A default Result has ok false and zero figures, which is what measure returns when it cannot
// even create its pipe.
struct Result
{
    double seconds = 0; // wall clock, inside the child
    double cpu = 0;     // user + system of the child (includes reading the file)
    // Taken from ru_maxrss of the finished child, in KiB as Linux reports it.
    long peakKiB = 0;
    bool ok = false;
};

// Runs work in a child; its time (as measured inside) and peak resident size.
Result measure(const std::function<void()>& work)
{
    // The child sends its wall time through the pipe as one raw double; -1 stands for a work that
    // threw, and the exit code repeats that verdict.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double seconds = -1;
        try {
            const auto start = std::chrono::steady_clock::now();
            work();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                          .count();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "failed: %s\n", error.what());
        }
        if (write(fds[1], &seconds, sizeof seconds) != sizeof seconds)
            _exit(2);
        _exit(seconds >= 0 ? 0 : 1);
    }
    // Closing the parent's copy of the write end lets the read below see end of file if the child
    // dies without writing, instead of blocking forever.
    close(fds[1]);
    Result result;
    double seconds = -1;
    const bool got = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    close(fds[0]);
    int status = 0;
    struct rusage usage = {};
    // wait4 returns the resource usage of this child alone, which is why each measurement needs
    // its own process.
    wait4(pid, &status, 0, &usage);
    // Success needs both a whole double from the pipe and exit status 0.
    result.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.seconds = seconds;
    result.peakKiB = usage.ru_maxrss;
    // Whole seconds and microseconds are summed separately: user 1.7 s plus system 0.4 s gives 1 +
    // (700000 + 400000) / 1e6 = 2.1.
    result.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                 + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return result;
}

// A reference that silently read or wrote less would make every ratio meaningless.
[[noreturn]] void ioFailed(const char* what, const std::string& path)
{
    throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string readAll(const std::string& path)
{
    // The buffer is sized from file_size first; any read that returns zero or fails before it is
    // full throws, so a short file never passes as a complete one.
    std::string bytes(std::filesystem::file_size(path), '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        ioFailed("cannot open", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            ioFailed("cannot read", path);
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return bytes;
}

void writeAll(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        ioFailed("cannot create", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            ioFailed("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync makes the copy reference include flushing the data to storage; a failing fsync or
    // close throws like a failed write.
    if (fsync(fd) != 0 || close(fd) != 0)
        ioFailed("cannot write", path);
}

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument gives 0, which still yields a well-formed catalog with no books; 100
    // becomes 100 << 20 = 104,857,600 bytes.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    char folder[] = "/tmp/bench_xmldoc-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string input = std::string(folder) + "/in.xml";
    const std::string output = std::string(folder) + "/out.xml";
    std::size_t elements = 0;
    {
        // The document is built inside a block so its string is released before any measurement,
        // keeping it out of the memory each forked child starts with; the count of elements
        // survives the block.
        const std::string doc = generate(megabytes << 20);
        // Each element closes exactly once, either with "</" or with "/>", so counting those pairs
        // counts elements; "?>" of the declaration and "-->" of comments are not matched.
        for (std::size_t i = 0; i + 1 < doc.size(); ++i)
            elements += (doc[i] == '<' && doc[i + 1] == '/')
                        || (doc[i] == '/' && doc[i + 1] == '>');
        writeAll(input, doc);
    }
    // Measured from the written file, not from the requested size, since generate overshoots.
    const double sizeMiB = static_cast<double>(std::filesystem::file_size(input)) / (1 << 20);

    // The expat reference reads the file inside its child too, so its cpu figure includes reading,
    // as the load figures do.
    const Result expat = measure([&] {
        const std::string bytes = readAll(input);
        XML_Parser parser = XML_ParserCreate(nullptr);
        if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) != XML_STATUS_OK)
            throw std::runtime_error("expat refused the file");
        XML_ParserFree(parser);
    });
    // SaveFile output and this copy share one path; each measurement overwrites it.
    const Result copy = measure([&] { writeAll(output, readAll(input)); });
    const Result load = measure([&] {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(input);
    });
    const Result loadSave = measure([&] {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(input);
        doc.SaveFile(output);
    });
    const Result loadEditSave = measure([&] {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(input);
        // One edit in every tenth book: the writer walks the tree instead of copying it whole.
        const XMLNodes books = doc.Children();
        // Positions 1, 11, 21, … up to Count(): one child in ten.
        for (int i = 1; i <= books.Count(); i += 10)
            books.Item(i).SetName("volume");
        doc.SaveFile(output);
    });

    // The whole file dropped into a one-element document: the import copies every record over.
    const std::string small = std::string(folder) + "/small.xml";
    writeAll(small, "<drop>before<here/>after</drop>");
    const Result import = measure([&] {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(small);
        // std::stoi throws if the text key is not a number; measure catches that in the child and
        // marks the import as failed.
        doc.ImportFile(input, std::stoi(doc.TextKey(1)));
    });

    // Any failed measurement only sets the exit status to 1; every line is still printed.
    const bool ok = expat.ok && copy.ok && load.ok && loadSave.ok && loadEditSave.ok && import.ok;
    // For example 104,857,600 bytes over 1,000,000 elements prints one element per 105 bytes.
    std::printf("file: %.1f MiB, %zu elements (one per %.0f bytes)\n", sizeMiB, elements,
                sizeMiB * (1 << 20) / static_cast<double>(elements));
    std::printf("reference expat parse (no handlers): wall %.2f s, cpu %.2f s, peak %.0f MiB\n",
                expat.seconds, expat.cpu, expat.peakKiB / 1024.0);
    std::printf("reference file copy:                 wall %.2f s, cpu %.2f s\n", copy.seconds,
                copy.cpu);
    std::printf(
        "ratios: cpu time against the expat parse and the copy; peak memory against the file "
        "size and the expat parse's peak\n");
    // Each row divides by the references: cpu 3.0 s against an expat cpu of 1.5 s prints 2.00 x
    // expat, and a 300 MiB peak on a 100 MiB file prints 3.00 x file.
    const auto line = [&](const char* what, const Result& r) {
        std::printf(
            "%-28s wall %5.2f s, cpu %5.2f s = %4.2f x expat, %5.2f x copy; peak %5.0f MiB = "
            "%4.2f x file, %4.2f x expat\n",
            what, r.seconds, r.cpu, r.cpu / expat.cpu, r.cpu / copy.cpu, r.peakKiB / 1024.0,
            r.peakKiB / 1024.0 / sizeMiB,
            static_cast<double>(r.peakKiB) / static_cast<double>(expat.peakKiB));
    };
    line("LoadFile", load);
    line("LoadFile + SaveFile", loadSave);
    line("LoadFile + edits + SaveFile", loadEditSave);
    line("LoadFile small + ImportFile", import);
    // Removes the folder with the input, the output and the small document.
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
