// Tree control throughput: adding N nodes (wide: all under one root; deep: one chain) inside and
// outside a batch, and one by one under a root the view shows, parent() / rowCount() over every node, and emptying the tree from the last
// index down. Each time is printed beside a reference measured in the same run (inserting the
// same number of keys into a std::unordered_map<std::string, int>), and 10^6 beside 10^5 shows
// whether the cost grows linearly (a ratio near 10). Ratios use the best of three rounds.
//
//   build/bin/bench_tree [--quick]      (--quick: 10^4 and 10^5)

#include "TreeControl.h"
#include "TreeModel.h"
#include "XMLDocument.h"

#include <QApplication>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kReferenceName = "reference unordered_map insert";

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Keys
{
    std::vector<std::string> std;
    std::vector<QString> qt;
};

Keys MakeKeys(int n)
{
    Keys keys;
    keys.std.reserve(static_cast<std::size_t>(n));
    keys.qt.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        keys.std.push_back(TreeKeyFromKey(i));
        keys.qt.push_back(QString::fromStdString(keys.std.back()));
    }
    return keys;
}

enum class Shape { Wide, Deep };
void Fill(TreeControl& tree, const Keys& keys, Shape shape);

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap bytes per node held by a full tree and by the reference map, keys excluded (both
// share the prepared key texts, or copy them the same way).
void MemoryReport(const Keys& keys)
{
    const int n = static_cast<int>(keys.qt.size());
    std::size_t before = HeapInUse();
    {
        std::unordered_map<std::string, int> map;
        int i = 0;
        for (const std::string& key : keys.std)
            map.emplace(key, i++);
        std::printf("%-38s N=%-8d %9.1f bytes/node\n", kReferenceName.c_str(), n,
                    double(HeapInUse() - before) / n);
    }
    for (const Shape shape : {Shape::Wide, Shape::Deep}) {
        before = HeapInUse();
        TreeControl tree;
        {
            TreeBatch batch(&tree);
            Fill(tree, keys, shape);
        }
        std::printf("%-38s N=%-8d %9.1f bytes/node\n",
                    shape == Shape::Wide ? "wide tree" : "deep tree", n,
                    double(HeapInUse() - before) / n);
    }
}

double Reference(const Keys& keys)
{
    const Clock::time_point start = Clock::now();
    std::unordered_map<std::string, int> map;
    int i = 0;
    for (const std::string& key : keys.std)
        map.emplace(key, i++);
    const double t = Seconds(start);
    if (map.size() != keys.std.size())
        std::abort();
    return t;
}

void Fill(TreeControl& tree, const Keys& keys, Shape shape)
{
    TreeNodes& nodes = tree.Nodes();
    const QString image = QStringLiteral("Node");
    const QString selected = QStringLiteral("NodeSelected");
    const QString label = QString::fromUtf8(kTextSegmentLabel);
    nodes.Add(keys.qt[0], label, image, selected);
    for (std::size_t i = 1; i < keys.qt.size(); ++i)
        nodes.Add(shape == Shape::Wide ? keys.qt[0] : keys.qt[i - 1], tvwChild, keys.qt[i], label,
                  image, selected);
}

// Every index of the tree, parents first, without recursion.
std::vector<QModelIndex> AllIndexes(const TreeModel& model)
{
    std::vector<QModelIndex> out;
    std::vector<QModelIndex> stack{QModelIndex()};
    while (!stack.empty()) {
        const QModelIndex parent = stack.back();
        stack.pop_back();
        for (int row = model.rowCount(parent) - 1; row >= 0; --row) {
            const QModelIndex child = model.index(row, 0, parent);
            out.push_back(child);
            stack.push_back(child);
        }
    }
    return out;
}

struct Row
{
    std::string name;
    int n;
    double seconds;
    double reference;
};

// The best of the rounds for each measurement: the machine is shared, and the least disturbed
// round is the one that tells the cost.
std::vector<Row> g_rows;

void Report(const std::string& name, int n, double seconds, double reference)
{
    for (Row& row : g_rows) {
        if (row.name == name && row.n == n) {
            if (seconds < row.seconds) {
                row.seconds = seconds;
                row.reference = reference;
            }
            return;
        }
    }
    g_rows.push_back({name, n, seconds, reference});
}

void Print(int n)
{
    double reference = 0;
    for (const Row& row : g_rows)
        if (row.n == n && row.name == kReferenceName)
            reference = row.seconds;
    for (const Row& row : g_rows)
        if (row.n == n)
            std::printf("%-38s N=%-8d %9.1f ms  %7.1f ns/node  x%6.2f of reference\n",
                        row.name.c_str(), n, row.seconds * 1e3, row.seconds * 1e9 / n,
                        row.seconds / reference);
}

void Run(int n)
{
    const Keys keys = MakeKeys(n);
    const double reference = Reference(keys);
    Report(kReferenceName, n, reference, reference);

    for (const Shape shape : {Shape::Wide, Shape::Deep}) {
        const std::string shapeName = shape == Shape::Wide ? "wide" : "deep";
        for (const bool batched : {true, false}) {
            TreeControl tree;
            Clock::time_point start = Clock::now();
            if (batched) {
                TreeBatch batch(&tree);
                Fill(tree, keys, shape);
            } else {
                Fill(tree, keys, shape);
            }
            Report(shapeName + (batched ? " add, batch" : " add, no batch"), n, Seconds(start),
                   reference);
            if (tree.Nodes().Count() != n)
                std::abort();
            if (!batched)
                continue;

            const TreeModel& model = *tree.treeModel();
            const std::vector<QModelIndex> all = AllIndexes(model);
            start = Clock::now();
            long long sum = 0;
            for (const QModelIndex& index : all)
                sum += model.parent(index).row() + model.rowCount(index);
            Report(shapeName + " parent()+rowCount()", n, Seconds(start), reference);
            if (sum == 42)
                std::puts("");

            start = Clock::now();
            {
                TreeBatch batch(&tree);
                while (tree.Nodes().Count() != 0)
                    tree.Nodes().Remove(tree.Nodes().Count());
            }
            Report(shapeName + " empty from last index, batch", n, Seconds(start), reference);

            Fill(tree, keys, shape);
            start = Clock::now();
            while (tree.Nodes().Count() != 0)
                tree.Nodes().Remove(tree.Nodes().Count());
            Report(shapeName + " empty from last index, no batch", n, Seconds(start), reference);
        }
    }

    {
        // Under a parent the view shows: the model keeps that parent's row list up to date.
        TreeControl tree;
        tree.show();
        TreeNodes& nodes = tree.Nodes();
        const QString image = QStringLiteral("Node");
        const QString label = QString::fromUtf8(kTextSegmentLabel);
        nodes.Add(keys.qt[0], label, image, image);
        tree.expand(tree.treeModel()->indexOf(nodes.Item(keys.qt[0])));
        QApplication::processEvents();
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 1; i < keys.qt.size(); ++i)
            nodes.Add(keys.qt[0], tvwChild, keys.qt[i], label, image, image);
        QApplication::processEvents();
        Report("wide add under a shown parent", n, Seconds(start), reference);
        if (tree.Nodes().Count() != n)
            std::abort();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int small = quick ? 10'000 : 100'000;
    const int large = small * 10;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        Run(small);
        Run(large);
    }
    std::printf("Heap in use\n");
    MemoryReport(MakeKeys(large));
    std::printf("\nTimes, best of %d rounds\n", kRounds);
    Print(small);
    Print(large);

    // Memory gets slower as the working set outgrows the caches, for the reference as much as
    // for the tree: the last column divides that out (10 = grows like the hash map does).
    std::map<std::string, double> smallTimes;
    for (const Row& row : g_rows)
        if (row.n == small)
            smallTimes[row.name] = row.seconds;
    double referenceGrowth = 1;
    for (const Row& row : g_rows)
        if (row.n == large && row.name == kReferenceName)
            referenceGrowth = row.seconds / smallTimes[row.name];
    std::printf("\nGrowth from N=%d to N=%d: 10 = linear\n", small, large);
    std::printf("%-38s %10s %22s\n", "", "time ratio", "against the reference");
    for (const Row& row : g_rows)
        if (row.n == large)
            std::printf("%-38s x%9.2f x%21.2f\n", row.name.c_str(),
                        row.seconds / smallTimes[row.name],
                        10.0 * row.seconds / smallTimes[row.name] / referenceGrowth);
    return 0;
}
